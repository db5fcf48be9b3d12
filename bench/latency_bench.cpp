// The download stack at internet latency, against curl and aria2c on the same
// bytes. Two network namespaces of the bench's own are joined by a TUN device
// each, and a relay between the devices delays, drops and rate-limits the
// packets (peers/link); nginx serves four host addresses on one side, every
// client runs on the other. The rows:
//   100ms/install       the whole in-place update of a product of about 420 MB
//                       in 7 archives, against aria2c fetching the same CDN files
//   100ms/files2000     2,000 files of 64 KiB to 4 MiB (log-uniform), each whole
//   100ms/ranges64      one file of 256 MiB: ours in 64 ranges over the four
//                       hosts, curl whole from one host, aria2c split over four
//   50ms-loss/files2000 the 2,000 files at 50 ms and 0.5 % loss each way
//   30ms-200mbit/files500, 30ms-200mbit/onefile  the first 500 files, and the
//                       one file, through a 200 Mbit/s bottleneck
// curl runs with --parallel-max 16, aria2c with -x4 -s4 (-j16 for many files);
// files are spread over the four hosts (aria2c: each file with all four as
// mirrors). Every tool writes to files in /dev/shm, checked by MD5 after each
// run. Each row runs every tool three times (--runs=N), interleaved, and
// prints the medians, each run's time with the load, the server's bytes,
// requests and connections from nginx's log, and the ratio of the best peer's
// median to ours: above 1, ours is faster. Each run names the share of a
// core the busiest of the relay's threads (one per device queue each way)
// used: near 100 %, the relay itself was the link's limit; and the packets the TUN
// devices dropped before the relay read them ("not read"): not 0, the relay
// fell behind, which no link does. Each row ends with what its relay
// delivered, lost to `loss` and dropped at the bottleneck's queue.
// Needs root (namespaces, TUN); without it the bench says so and does nothing.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/info/InstallationInfo.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"
#include "peers/link/LinkRelay.h"
#include "peers/link/LinkedNamespaces.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 4;
// Queues of each TUN device, each moved by relay threads of their own: with
// one, a thread's packets a second (about 100 MB/s of 1,500-byte packets)
// were every tool's limit on the unshaped links.
constexpr int kRelayQueues = 4;
constexpr int kPort = 8080;
constexpr const char* kClientAddress = "10.77.1.1";
constexpr size_t kManyFiles = 2000;
constexpr uint64_t kMinFile = 64 << 10, kMaxFile = 4 << 20;
constexpr uint64_t kBigFile = 256 << 20;
constexpr uint64_t kBigRanges = 64;
constexpr size_t kProductFiles = 370;
constexpr uint64_t kProductArchive = 64 << 20;
constexpr int kCurlParallel = 16;
constexpr int kAriaDownloads = 16;
constexpr int64_t kMillisecond = 1000000;

std::string HostAddress(int i) { return "10.77.0." + std::to_string(i + 1); }
std::string HostUrl(int i) { return "http://" + HostAddress(i) + ":" + std::to_string(kPort); }

double Load() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0.0;
}

std::string Md5OfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), size_t(n));
  ::close(fd);
  unsigned char digest[16];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (n < 0) return "";
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// Incompressible bytes of a seed: the CDN's bytes are what crosses the link.
std::string RandomBytes(uint64_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  for (uint64_t at = 0; at < size; at += 8) {
    const uint64_t v = random();
    std::memcpy(&data[at], &v, std::min<uint64_t>(8, size - at));
  }
  return data;
}

uint64_t LogUniformSize(std::mt19937_64& random) {
  std::uniform_real_distribution<double> u(std::log(double(kMinFile)), std::log(double(kMaxFile)));
  return static_cast<uint64_t>(std::exp(u(random)));
}

struct Expected {
  std::string path;  // relative to the output folder
  uint64_t size = 0;
  std::string md5;
};

// Everything served, below `root`/www, and what each work must produce.
struct Dataset {
  std::string root, www;
  std::vector<Expected> files;  // files/fNNNN.bin
  std::vector<Expected> big;    // big.bin alone
  std::vector<Expected> cdn;    // the product's CDN files, relative to www
  std::vector<Expected> product;
  kavo::Key buildKey, cdnKey;
  uint64_t productBytes = 0, cdnBytes = 0;

  bool MakeFiles(std::string* error) {
    fs::create_directories(www + "/files");
    std::mt19937_64 sizes(2024);
    for (size_t i = 0; i < kManyFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "files/f%04zu.bin", i);
      Expected e{name, LogUniformSize(sizes), ""};
      std::ofstream(www + "/" + e.path, std::ios::binary) << RandomBytes(e.size, 1000 + i);
      e.md5 = Md5OfFile(www + "/" + e.path);
      files.push_back(e);
    }
    std::ofstream(www + "/big.bin", std::ios::binary) << RandomBytes(kBigFile, 7);
    big = {Expected{"big.bin", kBigFile, Md5OfFile(www + "/big.bin")}};
    if (big[0].md5.empty()) *error = "cannot write the served files";
    return !big[0].md5.empty();
  }

  // The product is built in a child: the generator holds it all in memory.
  bool MakeProduct(std::string* error) {
    const std::string list = root + "/product.txt";
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<peers::cdn::ProductFile> inputs;
      std::mt19937_64 sizes(99);
      for (size_t i = 0; i < kProductFiles; ++i) {
        peers::cdn::ProductFile f;
        f.path = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
        f.tags = {"Linux"};
        f.data = RandomBytes(LogUniformSize(sizes), 50000 + i);
        inputs.push_back(std::move(f));
      }
      peers::cdn::ProductOptions o;
      o.archiveBytes = kProductArchive;
      o.patches = false;
      peers::cdn::ProductGenerator g(www, o);
      peers::cdn::BuiltProduct built = g.Build(inputs);
      std::ofstream out(list);
      out << built.buildKey.ToHexString() << " " << built.cdnKey.ToHexString() << "\n";
      for (const auto& f : inputs) out << f.path << " " << f.data.size() << "\n";
      out.close();  // _exit flushes nothing
      ::_exit(out ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(list);
    std::string buildHex, cdnHex;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !(in >> buildHex >> cdnHex)) {
      *error = "the product generator failed";
      return false;
    }
    kavo::Key::ParseHexPrefix(buildKey, buildHex.c_str(), buildHex.size());
    kavo::Key::ParseHexPrefix(cdnKey, cdnHex.c_str(), cdnHex.size());
    // The installed files' bytes are the generator's inputs again.
    for (Expected e; in >> e.path >> e.size;) {
      const std::string data = RandomBytes(e.size, 50000 + product.size());
      unsigned char digest[16];
      unsigned int length = 0;
      EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
      char text[33];
      for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
      e.md5 = text;
      productBytes += e.size;
      product.push_back(e);
    }
    for (const auto& entry : fs::recursive_directory_iterator(www + "/tpr")) {
      if (!entry.is_regular_file()) continue;
      Expected e{fs::relative(entry.path(), www).string(), entry.file_size(), Md5OfFile(entry.path().string())};
      cdnBytes += e.size;
      cdn.push_back(e);
    }
    return !product.empty();
  }
};

// ---- The lab: namespaces, the server, the link --------------------------------

struct LogTally {
  uint64_t bytes = 0, requests = 0, connections = 0;
};

class Lab {
 public:
  ~Lab() {
    StopRelay();
    if (serverControl_ >= 0) ::close(serverControl_);
    if (server_ > 0) ::waitpid(server_, nullptr, 0);
  }

  bool Start(const std::string& www, std::string* error) {
    peers::LinkedNamespaces::Options o;
    for (int i = 0; i < kHosts; ++i) o.serverAddresses.push_back(HostAddress(i));
    o.clientAddress = kClientAddress;
    o.queues = kRelayQueues;
    spaces_ = peers::LinkedNamespaces::Create(o, error);
    return spaces_ && StartServer(www, error);
  }

  // A new relay with this shape each way; packets in flight are dropped.
  bool SetLink(const peers::LinkShape& shape, std::string* error) {
    StopRelay();
    int stop[2], counts[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return false;
    if (::pipe2(counts, O_CLOEXEC) != 0) {
      ::close(stop[0]);
      ::close(stop[1]);
      return false;
    }
    relay_ = ::fork();
    if (relay_ == 0) {
      ::close(stop[1]);
      ::close(counts[0]);
      std::string why;
      peers::LinkCounts c[2];
      const bool ok =
          peers::RunLinkRelay(spaces_->ClientDevices(), spaces_->ServerDevices(), shape, shape, stop[0], 1, c, &why);
      if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
      (void)!::write(counts[1], c, sizeof c);
      ::_exit(ok ? 0 : 1);
    }
    ::close(stop[0]);
    ::close(counts[1]);
    relayStop_ = stop[1];
    relayCounts_ = counts[0];
    if (relay_ < 0) *error = "cannot start the relay";
    return relay_ > 0;
  }

  // Stops the relay; what it counted each way, client to server first.
  std::array<peers::LinkCounts, 2> StopRelay() {
    std::array<peers::LinkCounts, 2> counts{};
    if (relay_ <= 0) return counts;
    ::close(relayStop_);
    if (::read(relayCounts_, counts.data(), sizeof counts) != sizeof counts) counts = {};
    ::close(relayCounts_);
    ::waitpid(relay_, nullptr, 0);
    relay_ = -1;
    return counts;
  }

  uint64_t DeviceDrops() const { return spaces_->DeviceDrops(); }

  // Runs `work` in a child inside the client's namespace; the wall seconds
  // from its start to its end, negative when it failed.
  double RunClient(const std::function<bool()>& work) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string why;
      if (!peers::EnterNamespace(spaces_->ClientNamespace(), &why)) ::_exit(2);
      // Nothing of the host's proxy settings reaches the link.
      for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
      ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
  }

  // The CPU seconds of each of the relay's threads (one per queue each way)
  // so far, by thread: one of them near one per second of a run, the relay
  // itself was the limit.
  std::map<std::string, double> RelaySeconds() const {
    std::map<std::string, double> threads;
    std::error_code e;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(relay_) + "/task", e)) {
      std::ifstream in(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.rfind(')') == std::string::npos) continue;
      std::istringstream fields(text.substr(text.rfind(')') + 2));
      std::string field;
      uint64_t user = 0, system = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
      }
      threads[task.path().filename().string()] = double(user + system) / double(::sysconf(_SC_CLK_TCK));
    }
    return threads;
  }

  // The busiest relay thread's share of a core between two readings.
  static double RelayShare(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                           double seconds) {
    double most = 0;
    for (const auto& [thread, cpu] : after) {
      const auto was = before.find(thread);
      most = std::max(most, cpu - (was == before.end() ? 0.0 : was->second));
    }
    return seconds > 0 ? most / seconds : 0;
  }

  // Where the access log ends now.
  uint64_t LogMark() const {
    struct stat st;
    return ::stat(accessLog_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // nginx's log from `mark` on, once it stops growing: a request's line comes
  // after its response, also after one that a client cut short.
  LogTally Tally(uint64_t mark) const {
    uint64_t size = LogMark();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = LogMark();
      if (now == size && i >= 2) break;
      size = now;
    }
    std::ifstream in(accessLog_);
    in.seekg(static_cast<std::streamoff>(mark));
    LogTally t;
    std::set<std::string> connections;
    for (std::string line; std::getline(in, line);) {
      // ... "request" status bytes connection number
      std::istringstream words(line.substr(line.rfind('"') + 1));
      std::string status, bytes, connection;
      if (!(words >> status >> bytes >> connection)) continue;
      t.bytes += std::strtoull(bytes.c_str(), nullptr, 10);
      ++t.requests;
      connections.insert(connection);
    }
    t.connections = connections.size();
    return t;
  }

 private:
  bool StartServer(const std::string& www, std::string* error) {
    int control[2], info[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(info, O_CLOEXEC) != 0) return false;
    server_ = ::fork();
    if (server_ == 0) {
      ::close(control[1]);
      ::close(info[0]);
      std::string why;
      std::unique_ptr<peers::NginxServer> nginx;
      if (peers::EnterNamespace(spaces_->ServerNamespace(), &why)) {
        peers::NginxOptions o;
        o.root = www;
        o.address = HostAddress(0);
        o.port = kPort;
        o.keepaliveRequests = 100000;
        o.maxSeconds = 7200;
        for (int i = 1; i < kHosts; ++i) o.extraServerConfig += "    listen " + HostAddress(i) + ":8080;\n";
        nginx = peers::NginxServer::Start(o, &why);
      }
      const std::string answer = nginx ? "log " + nginx->AccessLogPath() : why;
      (void)!::write(info[1], answer.c_str(), answer.size());
      ::close(info[1]);
      char c;
      while (::read(control[0], &c, 1) > 0) {
      }
      nginx.reset();
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(info[1]);
    serverControl_ = control[1];
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(info[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
    ::close(info[0]);
    if (answer.rfind("log ", 0) != 0) {
      *error = "nginx: " + answer;
      return false;
    }
    accessLog_ = answer.substr(4);
    return true;
  }

  std::unique_ptr<peers::LinkedNamespaces> spaces_;
  pid_t server_ = -1, relay_ = -1;
  int serverControl_ = -1, relayStop_ = -1, relayCounts_ = -1;
  std::string accessLog_;
};

// ---- The tools ----------------------------------------------------------------

// Runs a program to its end in the calling (client) process; its output goes to `log`.
bool Exec(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every download writes where its bytes belong in its file; the run waits for all to end.
struct Downloads {
  std::mutex mutex;
  std::condition_variable ended;
  size_t left = 0, failed = 0;

  struct FileSink : qhl::DownloadSink {
    Downloads* all = nullptr;
    std::string path;
    int fd = -1;
    bool ok = true;
    void Init(uint64_t, const qhl::DownloadRequest&) override {}
    bool Begin(uint64_t, const qhl::DownloadResource&) override {
      if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      return fd >= 0;
    }
    bool Content(uint64_t, const qhl::DownloadContent& c) override {
      for (uint32_t done = 0; done < c.length;) {
        const ssize_t n = ::pwrite(fd, c.data + done, c.length - done, static_cast<off_t>(c.offset + done));
        if (n <= 0) return ok = false;
        done += static_cast<uint32_t>(n);
      }
      return true;
    }
    void End(uint64_t, qhl::DownloadError e) override {
      if (fd >= 0) ::close(fd);
      fd = -1;
      std::lock_guard<std::mutex> lock(all->mutex);
      if (e != qhl::DOWNLOAD_OK || !ok) ++all->failed;
      if (--all->left == 0) all->ended.notify_all();
    }
  };

  // Each (path on the server, file, offset, size) at once, all on a downloader
  // made as the content library makes its own; true when all arrived.
  bool Run(const std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>>& parts) {
    kavo::DownloadUtil::Parameters p;
    for (int i = 0; i < kHosts; ++i) p.defaultServers.push_back(HostUrl(i));
    kavo::DownloadUtil util(p);
    if (!util.downloader()) return false;
    std::vector<Corvanta::Lock::RefPtr<FileSink>> sinks;
    left = parts.size();
    for (const auto& [url, file, offset, size] : parts) {
      Corvanta::Lock::RefPtr<FileSink> sink(new FileSink);
      sink->all = this;
      sink->path = file;
      sinks.push_back(sink);
      qhl::DownloadRequest r;
      r.path = qhl::URL::FromPath(url.c_str());
      r.offset = offset;
      r.size = size;
      if (qhl::Download(*util.downloader(), r, sink.Get()) == 0) return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [this] { return left == 0; });
    return failed == 0;
  }
};

struct Quiet : kavo::ContainerlessReporter {
  void OnError(kavo::clupdater::ErrorCode, const char*) override {}
  bool OnProgress(uint32_t, const char*, kavo::ContainerlessProgress) override { return true; }
  void OnCleanupError(const char*) override {}
};

bool InstallProduct(const Dataset& data, const std::string& folder) {
  std::vector<std::string> servers;
  for (int i = 0; i < kHosts; ++i) servers.push_back(HostUrl(i));
  kavo::InstallationInfo info =
      kavo::MakeInstallationInfo(data.buildKey, data.cdnKey, "tpr/product", servers, "1", "Linux", "", kavo::Key(), "");
  Quiet quiet;
  kavo::ContainerlessUpdateParams p;
  p.sourceFolder = p.installFolder = folder;
  p.installationInfo = &info;
  p.reporter = &quiet;
  std::unique_ptr<kavo::IContainerLessClientUpdate> u(kavo::CreateContainerLessClientUpdate(p, nullptr));
  if (!u) return false;
  u->Start();
  bool ok = false;
  while (u->GetResult(&ok)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return ok;
}

// aria2c's input: each file with the four hosts as mirrors, the first one turning.
std::string AriaList(const std::string& dir, const std::vector<Expected>& files) {
  const std::string list = dir + ".aria2";
  std::ofstream out(list);
  for (size_t i = 0; i < files.size(); ++i) {
    for (int h = 0; h < kHosts; ++h)
      out << (h ? "\t" : "") << HostUrl(static_cast<int>((i + size_t(h)) % kHosts)) << "/" << files[i].path;
    out << "\n  out=" << files[i].path << "\n";
  }
  return list;
}

std::vector<std::string> AriaArgs(const std::string& dir) {
  return {"aria2c",
          "--no-conf",
          "-q",
          "-x4",
          "-s4",
          "-j" + std::to_string(kAriaDownloads),
          "--file-allocation=none",
          "--allow-overwrite=true",
          "--auto-file-renaming=false",
          "--summary-interval=0",
          "-d",
          dir};
}

enum class Work { kInstall, kFiles, kBigFile };

struct Tool {
  std::string name;
  // Runs in the client's namespace, writing below the folder.
  std::function<bool(const std::string& dir)> run;
  // What the folder must hold afterwards, relative to it.
  const std::vector<Expected>* expected = nullptr;
};

using Parts = std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>>;

bool OursFiles(const std::vector<Expected>& files, const std::string& dir) {
  Parts parts;
  for (const Expected& f : files) parts.emplace_back("/" + f.path, dir + "/" + f.path, 0, qhl::kDownloadSizeUnknown);
  Downloads d;
  return d.Run(parts);
}

bool CurlFiles(const std::vector<Expected>& files, const std::string& dir) {
  const std::string config = dir + ".curl";
  std::ofstream out(config);
  for (size_t i = 0; i < files.size(); ++i)
    out << "url = \"" << HostUrl(static_cast<int>(i % kHosts)) << "/" << files[i].path << "\"\noutput = \"" << dir
        << "/" << files[i].path << "\"\n";
  out.close();
  return Exec({"curl", "-q", "-s", "-f", "--parallel", "--parallel-max", std::to_string(kCurlParallel), "-K", config},
              dir + ".log");
}

bool AriaFiles(const std::vector<Expected>& files, const std::string& dir) {
  std::vector<std::string> a = AriaArgs(dir);
  a.push_back("-i");
  a.push_back(AriaList(dir, files));
  return Exec(a, dir + ".log");
}

// The big file: ours in ranges over the four hosts, curl whole from one, aria2c split over four.
bool OursBig(const std::string& dir) {
  Parts parts;
  const uint64_t part = kBigFile / kBigRanges;
  for (uint64_t i = 0; i < kBigRanges; ++i) parts.emplace_back("/big.bin", dir + "/big.bin", i * part, part);
  Downloads d;
  return d.Run(parts);
}

bool CurlBig(const std::string& dir) {
  return Exec({"curl", "-q", "-s", "-f", "-o", dir + "/big.bin", HostUrl(0) + "/big.bin"}, dir + ".log");
}

bool AriaBig(const std::string& dir) {
  std::vector<std::string> a = AriaArgs(dir);
  a.push_back("-o");
  a.push_back("big.bin");
  for (int h = 0; h < kHosts; ++h) a.push_back(HostUrl(h) + "/big.bin");
  return Exec(a, dir + ".log");
}

std::vector<Tool> ToolsFor(Work work, const Dataset& data, const std::vector<Expected>& files) {
  using namespace std::placeholders;
  switch (work) {
    case Work::kInstall:
      return {{"ours", std::bind(InstallProduct, std::cref(data), _1), &data.product},
              {"aria2c", std::bind(AriaFiles, std::cref(data.cdn), _1), &data.cdn}};
    case Work::kFiles:
      return {{"ours", std::bind(OursFiles, std::cref(files), _1), &files},
              {"curl", std::bind(CurlFiles, std::cref(files), _1), &files},
              {"aria2c", std::bind(AriaFiles, std::cref(files), _1), &files}};
    case Work::kBigFile:
      return {{"ours", OursBig, &data.big}, {"curl", CurlBig, &data.big}, {"aria2c", AriaBig, &data.big}};
  }
  return {};
}

// Empty when the folder holds exactly the expected bytes, else what differs first.
std::string Check(const std::string& dir, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    const std::string md5 = Md5OfFile(dir + "/" + e.path);
    if (md5 != e.md5) return e.path + (md5.empty() ? " missing" : " has other bytes");
  }
  return "";
}

// ---- Rows ---------------------------------------------------------------------

struct Condition {
  const char* name;
  const char* text;
  int64_t rttMs;
  double loss;
  uint64_t bitsPerSecond;

  peers::LinkShape Shape() const {
    peers::LinkShape s;
    s.delay = rttMs * kMillisecond / 2;
    s.loss = loss;
    s.bitsPerSecond = bitsPerSecond;
    // A router's buffer of about one round trip of the bottleneck.
    if (bitsPerSecond)
      s.queueBytes = std::max<uint64_t>(256 << 10, bitsPerSecond / 8 * static_cast<uint64_t>(rttMs) / 1000);
    return s;
  }
};

const Condition kConditions[] = {
    {"100ms", "100 ms RTT", 100, 0, 0},
    {"50ms-loss", "50 ms RTT, 0.5 % loss each way", 50, 0.005, 0},
    {"30ms-200mbit", "30 ms RTT, 200 Mbit/s", 30, 0, 200000000},
};

struct Row {
  const Condition* condition;
  const char* name;
  Work work;
  size_t files;  // for Work::kFiles
};

const Row kRows[] = {
    {&kConditions[0], "install", Work::kInstall, 0},  {&kConditions[0], "files2000", Work::kFiles, 2000},
    {&kConditions[0], "ranges64", Work::kBigFile, 0}, {&kConditions[1], "files2000", Work::kFiles, 2000},
    {&kConditions[2], "files500", Work::kFiles, 500}, {&kConditions[2], "onefile", Work::kBigFile, 0},
};

std::string RowName(const Row& r) { return std::string("latency/") + r.condition->name + "/" + r.name; }

struct Result {
  std::vector<double> seconds, loads, relayShares;
  std::vector<uint64_t> deviceDrops;
  std::vector<LogTally> tallies;
  std::vector<std::string> faults;
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool RunRow(Lab& lab, const Dataset& data, const Row& row, int runs, const std::string& out, const std::string& only) {
  std::vector<Expected> files(data.files.begin(), data.files.begin() + std::min(row.files, data.files.size()));
  std::vector<Tool> tools = ToolsFor(row.work, data, files);
  if (!only.empty())
    tools.erase(
        std::remove_if(tools.begin(), tools.end(),
                       [&](const Tool& t) { return ("," + only + ",").find("," + t.name + ",") == std::string::npos; }),
        tools.end());
  if (tools.empty()) return false;
  uint64_t bytes = 0;
  for (const Expected& e : *tools.front().expected) bytes += e.size;
  std::printf("\n== %s, %s: %s (%.1f MB)\n", RowName(row).c_str(), row.condition->text,
              row.work == Work::kInstall ? "the in-place update of a product"
              : row.work == Work::kFiles ? (std::to_string(files.size()) + " files").c_str()
                                         : "one file of 256 MiB",
              double(bytes) / 1e6);
  std::fflush(stdout);
  std::map<std::string, Result> results;
  for (int run = 0; run < runs; ++run) {
    for (const Tool& tool : tools) {
      const std::string dir = out + "/" + tool.name;
      fs::remove_all(dir);
      fs::create_directories(row.work == Work::kFiles ? dir + "/files" : dir);
      Result& r = results[tool.name];
      const uint64_t mark = lab.LogMark();
      r.loads.push_back(Load());
      const std::map<std::string, double> relayBefore = lab.RelaySeconds();
      const uint64_t dropsBefore = lab.DeviceDrops();
      const double seconds = lab.RunClient([&] { return tool.run(dir); });
      r.relayShares.push_back(Lab::RelayShare(relayBefore, lab.RelaySeconds(), seconds));
      r.deviceDrops.push_back(lab.DeviceDrops() - dropsBefore);
      r.tallies.push_back(lab.Tally(mark));
      std::string fault = seconds < 0 ? "the run failed" : Check(dir, *tool.expected);
      r.seconds.push_back(fault.empty() ? seconds : -1);
      if (!fault.empty()) r.faults.push_back(fault);
      fs::remove_all(dir);
    }
  }
  double best = -1;
  std::string bestName;
  for (const Tool& tool : tools) {
    Result& r = results[tool.name];
    const bool ok = r.faults.empty();
    std::vector<double> mb, requests, connections;
    for (const LogTally& t : r.tallies) {
      mb.push_back(double(t.bytes) / 1e6);
      requests.push_back(double(t.requests));
      connections.push_back(double(t.connections));
    }
    std::printf("  %-7s %s", tool.name.c_str(), ok ? "" : "FAILED ");
    if (ok) std::printf("median %7.2f s  runs", Median(r.seconds));
    for (size_t i = 0; i < r.seconds.size(); ++i)
      std::printf(" %.2f (load %.1f, relay %.0f %%%s)", r.seconds[i], r.loads[i], 100 * r.relayShares[i],
                  r.deviceDrops[i] ? (", " + std::to_string(r.deviceDrops[i]) + " not read").c_str() : "");
    std::printf("  server %.1f MB, %.0f requests, %.0f connections (medians)\n", Median(mb), Median(requests),
                Median(connections));
    for (const std::string& f : r.faults) std::printf("          wrong bytes or failure: %s\n", f.c_str());
    if (tool.name != "ours" && ok && (best < 0 || Median(r.seconds) < best)) {
      best = Median(r.seconds);
      bestName = tool.name;
    }
  }
  const Result& ours = results["ours"];
  if (ours.faults.empty() && best > 0)
    std::printf("  ratio to the best peer (%s): %.2f\n", bestName.c_str(), best / Median(ours.seconds));
  std::fflush(stdout);
  return true;
}

// Folders of earlier runs that were cut short, by the number of the process that made them.
void RemoveStale(const std::string& base) {
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(base, e)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("qh-latencybench-", 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 16));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string filter, only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--benchmark_list_tests" || a == "--benchmark_list_tests=true") {
      for (const Row& r : kRows) std::printf("%s\n", RowName(r).c_str());
      return 0;
    }
    if (a.rfind("--benchmark_filter=", 0) == 0) filter = a.substr(19);
    if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    if (a.rfind("--tools=", 0) == 0) only = a.substr(8);
  }
  std::vector<const Row*> rows;
  for (const Row& r : kRows)
    if (filter.empty() || std::regex_search(RowName(r), std::regex(filter, std::regex::icase))) rows.push_back(&r);
  if (rows.empty()) return 0;
  if (::geteuid() != 0) {
    std::printf("latency_bench: skipped: needs root for its network namespaces and TUN devices\n");
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::string shm = fs::is_directory("/dev/shm") ? "/dev/shm" : base;
  RemoveStale(base);
  RemoveStale(shm);
  const std::string tag = "/qh-latencybench-" + std::to_string(::getpid());
  Dataset data;
  data.root = base + tag;
  data.www = data.root + "/www";
  const std::string out = shm + tag;
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(a, e);
      fs::remove_all(b, e);
    }
  } cleanup{data.root, out};
  fs::create_directories(data.www);
  fs::create_directories(out);

  std::string error;
  const bool install = std::any_of(rows.begin(), rows.end(), [](const Row* r) { return r->work == Work::kInstall; });
  std::printf("latency_bench: writing the served files (load %.1f)\n", Load());
  std::fflush(stdout);
  if (!data.MakeFiles(&error) || (install && !data.MakeProduct(&error))) {
    std::fprintf(stderr, "latency_bench: %s\n", error.c_str());
    return 1;
  }
  Lab lab;
  if (!lab.Start(data.www, &error)) {
    std::fprintf(stderr, "latency_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("latency_bench: %d runs of each tool per row, interleaved; the product %.1f MB in %zu CDN files\n", runs,
              double(data.productBytes) / 1e6, data.cdn.size());
  for (const Row* row : rows) {
    // A relay of the row's own: its counts are the row's.
    if (!lab.SetLink(row->condition->Shape(), &error)) {
      std::fprintf(stderr, "latency_bench: %s\n", error.c_str());
      return 1;
    }
    const bool ran = RunRow(lab, data, *row, runs, out, only);
    const std::array<peers::LinkCounts, 2> c = lab.StopRelay();
    if (ran)
      std::printf(
          "  link, all runs: %llu packets to the server, %llu to the client; lost %llu, dropped at the "
          "bottleneck %llu\n",
          static_cast<unsigned long long>(c[0].packets), static_cast<unsigned long long>(c[1].packets),
          static_cast<unsigned long long>(c[0].lost + c[1].lost),
          static_cast<unsigned long long>(c[0].overflowed + c[1].overflowed));
  }
  return 0;
}
