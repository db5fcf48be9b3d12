// The in-place update against its floor, on one product of about 2,000 files
// and 1 GiB that the benchmark writes with the product generator and serves
// with nginx on loopback:
//   BM_FreshInstall     the update into an empty folder
//   BM_InstallFloor     the same archives fetched with libcurl, each object
//                       inflated with zlib, hashed with MD5 and written
//   BM_DiskFloor        the same bytes written from memory and synced once
//   BM_Update10Percent  a tenth of the files changed, half of them by patch
//   BM_UpdateFloor      the floor for the changed files' bytes
//   BM_UpToDateCheck    a run on a current install (manifests only)
// Each reports its peak resident set; the product is generated in a child
// process so that its memory is not counted.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/string/BigEndian.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/info/InstallationInfo.h"
#include "peers/cdn/NginxServer.h"
#include "peers/cdn/product/ProductGenerator.h"

namespace {

namespace fs = std::filesystem;
using peers::cdn::ProductFile;

constexpr size_t kFiles = 2000;
constexpr uint64_t kTotal = uint64_t{1} << 30;

// The files' sizes, varied and summing to about 1 GiB.
std::vector<uint64_t> FileSizes() {
  std::mt19937_64 sizes(7);
  std::vector<uint64_t> weights(kFiles);
  uint64_t sum = 0;
  for (auto& w : weights) sum += (w = 1 + sizes() % 1000);
  for (auto& w : weights) w = kTotal * w / sum;
  return weights;
}

std::string FilePath(size_t i) { return "dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".bin"; }

// Half of the files compress well.
std::vector<ProductFile> Files(uint32_t version) {
  const std::vector<uint64_t> sizes = FileSizes();
  std::vector<ProductFile> files;
  files.reserve(kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    ProductFile f;
    f.path = FilePath(i);
    f.tags = {"Linux"};
    const uint64_t size = sizes[i];
    std::mt19937_64 bytes(i);
    f.data.resize(size);
    for (uint64_t at = 0; at < size; at += 8) {
      uint64_t v = bytes();
      if (i % 2) v &= 0x0f0f0f0f0f0f0f0full;  // compressible half
      std::memcpy(&f.data[at], &v, std::min<uint64_t>(8, size - at));
    }
    // Version 2: every tenth file changes, the even ones by a few bytes (a
    // patch), the odd ones wholly.
    if (version == 2 && i % 10 == 0) {
      if (i % 20 == 0) {
        for (uint64_t at = 0; at < size; at += 65536) f.data[at] ^= 0x5a;
      } else {
        std::mt19937_64 other(i + 1000000);
        for (uint64_t at = 0; at < size; at += 8) {
          uint64_t v = other();
          std::memcpy(&f.data[at], &v, std::min<uint64_t>(8, size - at));
        }
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

struct ObjectRef {
  std::string path;
  std::string archive;  // hex
  uint64_t offset = 0, size = 0;
};

struct Site {
  std::string dir, cdn, keys;
  std::unique_ptr<peers::NginxServer> server;
  kavo::Key build1, cdn1, build2, cdn2;
  std::vector<ObjectRef> v1Objects, changedObjects;

  static Site& Get() {
    static Site site;
    return site;
  }
  std::string Folder(const char* name) const { return dir + "/" + name; }
  // The product and the installs are several GiB: nothing stays behind.
  ~Site() {
    server.reset();
    std::error_code e;
    fs::remove_all(dir, e);
  }

 private:
  Site() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qh-updatebench-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    cdn = dir + "/cdn";
    const std::string keysFile = dir + "/keys";
    pid_t child = ::fork();
    if (child == 0) {
      peers::cdn::ProductOptions o;
      o.archiveBytes = 64 << 20;
      peers::cdn::ProductGenerator g(cdn, o);
      peers::cdn::BuiltProduct a = g.Build(Files(1));
      peers::cdn::BuiltProduct b = g.Build(Files(2));
      std::ofstream out(keysFile);
      out << a.buildKey.ToHexString() << " " << a.cdnKey.ToHexString() << " " << b.buildKey.ToHexString() << " "
          << b.cdnKey.ToHexString() << "\n";
      // Where each object lies, for the floor: v1's files, then v2's changed ones.
      for (const auto& [path, f] : a.files)
        out << "1 " << path << " " << f.archive.ToHexString() << " " << f.offset << " " << f.eSize << "\n";
      for (const auto& [path, f] : b.files)
        if (!(f.cKey == a.files.at(path).cKey))
          out << "2 " << path << " " << f.archive.ToHexString() << " " << f.offset << " " << f.eSize << "\n";
      out.close();
      _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(keysFile);
    std::string k[4];
    in >> k[0] >> k[1] >> k[2] >> k[3];
    auto parse = [](const std::string& hex) {
      kavo::Key key;
      kavo::Key::ParseHexPrefix(key, hex.c_str(), hex.size());
      return key;
    };
    for (std::string v; in >> v;) {
      ObjectRef o;
      in >> o.path >> o.archive >> o.offset >> o.size;
      (v == "1" ? v1Objects : changedObjects).push_back(o);
    }
    build1 = parse(k[0]);
    cdn1 = parse(k[1]);
    build2 = parse(k[2]);
    cdn2 = parse(k[3]);
    peers::NginxOptions o;
    o.root = cdn;
    o.maxSeconds = 3600;
    std::string error;
    server = peers::NginxServer::Start(o, &error);
  }
};

struct Quiet : kavo::ContainerlessReporter {
  void OnError(kavo::clupdater::ErrorCode, const char*) override {}
  bool OnProgress(uint32_t, const char*, kavo::ContainerlessProgress) override { return true; }
  void OnCleanupError(const char*) override {}
};

bool RunUpdate(const std::string& folder, const kavo::Key& build, const kavo::Key& cdn, const kavo::Key& old) {
  Site& s = Site::Get();
  kavo::InstallationInfo info =
      kavo::MakeInstallationInfo(build, cdn, "tpr/product", {s.server->BaseUrl()}, "1", "Linux", "", kavo::Key(), "");
  Quiet quiet;
  kavo::ContainerlessUpdateParams p;
  p.sourceFolder = p.installFolder = folder;
  p.installationInfo = &info;
  p.oldBuildConfigKey = old;
  p.reporter = &quiet;
  std::unique_ptr<kavo::IContainerLessClientUpdate> u = kavo::MakeContainerLessClientUpdate(p, nullptr);
  if (!u) return false;
  u->Start();
  bool ok = false;
  while (u->GetResult(&ok)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ok;
}

long PeakKiB() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

void Report(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["peak_MiB"] = static_cast<double>(PeakKiB()) / 1024.0;
  state.counters["load"] = [] {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : 0.0;
  }();
}

void BM_FreshInstall(benchmark::State& state) {
  Site& s = Site::Get();
  if (!s.server) return state.SkipWithError("nginx did not start");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.Folder("fresh"));
    state.ResumeTiming();
    if (!RunUpdate(s.Folder("fresh"), s.build1, s.cdn1, kavo::Key())) return state.SkipWithError("update failed");
  }
  Report(state, kTotal);
}

// The floor: every archive fetched whole with libcurl, then each object's
// blocks inflated, the content hashed and written.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

bool Inflate(const uint8_t* in, size_t length, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(length);
  char buffer[65536];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

// One encoded object of the generator's layout: header with a block table,
// or a single block; each block 'Z' and a zlib stream.
bool DecodeObject(const uint8_t* p, size_t size, std::string& out) {
  if (size < 8) return false;
  const uint32_t header = Corvanta::BigEndian::Load32(p + 4);
  if (header == 0) return p[8] == 'Z' && Inflate(p + 9, size - 9, out);
  const uint32_t blocks = uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  size_t at = header;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t e = Corvanta::BigEndian::Load32(p + 12 + 24 * b);
    if (p[at] != 'Z' || !Inflate(p + at + 1, e - 1, out)) return false;
    at += e;
  }
  return true;
}

struct Curl {
  CURL* handle = curl_easy_init();
  ~Curl() { curl_easy_cleanup(handle); }
  bool Get(const std::string& url, std::string& out, const ObjectRef* range) {
    out.clear();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");  // the loopback server, never through a proxy
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &out);
    std::string r;
    if (range) r = std::to_string(range->offset) + "-" + std::to_string(range->offset + range->size - 1);
    curl_easy_setopt(handle, CURLOPT_RANGE, range ? r.c_str() : nullptr);
    return curl_easy_perform(handle) == CURLE_OK;
  }
};

std::string ArchiveUrl(const std::string& hex) {
  return Site::Get().server->BaseUrl() + "/tpr/product/data/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

bool Place(const std::string& folder, const ObjectRef& o, const uint8_t* data) {
  std::string content;
  if (!DecodeObject(data, o.size, content)) return false;
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Length = 0;
  EVP_Digest(content.data(), content.size(), md5, &md5Length, EVP_md5(), nullptr);
  benchmark::DoNotOptimize(md5);
  const std::string path = folder + "/" + o.path;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

void BM_InstallFloor(benchmark::State& state) {
  Site& s = Site::Get();
  if (!s.server) return state.SkipWithError("nginx did not start");
  std::map<std::string, std::vector<const ObjectRef*>> byArchive;
  for (const ObjectRef& o : s.v1Objects) byArchive[o.archive].push_back(&o);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.Folder("floor"));
    state.ResumeTiming();
    Curl curl;
    std::string archive;
    for (const auto& [hex, objects] : byArchive) {
      if (!curl.Get(ArchiveUrl(hex), archive, nullptr)) return state.SkipWithError("fetch failed");
      for (const ObjectRef* o : objects)
        if (!Place(s.Folder("floor"), *o, reinterpret_cast<const uint8_t*>(archive.data()) + o->offset))
          return state.SkipWithError("decode failed");
    }
  }
  Report(state, kTotal);
  fs::remove_all(s.Folder("floor"));
}

// What the disk allows: the install's files written from memory, then made
// durable with one sync of the file system, as little as the update can wait
// for. The update syncs every file before its name goes in place, and the
// floor above never syncs, so on a shared disk this row tells a slow disk
// from a slow update.
void BM_DiskFloor(benchmark::State& state) {
  Site& s = Site::Get();
  const std::vector<uint64_t> sizes = FileSizes();
  std::vector<char> bytes(*std::max_element(sizes.begin(), sizes.end()));
  std::mt19937_64 fill(3);
  for (char& c : bytes) c = static_cast<char>(fill());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.Folder("disk"));
    fs::create_directories(s.Folder("disk"));
    state.ResumeTiming();
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string path = s.Folder("disk") + "/" + FilePath(i);
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(sizes[i]));
      if (!out) return state.SkipWithError("write failed");
    }
    const int fd = ::open(s.Folder("disk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) return state.SkipWithError("sync failed");
  }
  Report(state, kTotal);
  fs::remove_all(s.Folder("disk"));
}

// A copy of the fresh install that shares the files: the update never
// writes into a file it replaces.
bool LinkCopy(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  std::error_code e;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, e);
  return !e;
}

void BM_Update10Percent(benchmark::State& state) {
  Site& s = Site::Get();
  if (!fs::exists(s.Folder("fresh"))) return state.SkipWithError("needs BM_FreshInstall first");
  for (auto _ : state) {
    state.PauseTiming();
    if (!LinkCopy(s.Folder("fresh"), s.Folder("update"))) return state.SkipWithError("copy failed");
    state.ResumeTiming();
    if (!RunUpdate(s.Folder("update"), s.build2, s.cdn2, s.build1)) return state.SkipWithError("update failed");
  }
  uint64_t bytes = 0;
  for (const ObjectRef& o : s.changedObjects) bytes += o.size;
  Report(state, bytes);
}

void BM_UpdateFloor(benchmark::State& state) {
  Site& s = Site::Get();
  if (!fs::exists(s.Folder("fresh"))) return state.SkipWithError("needs BM_FreshInstall first");
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!LinkCopy(s.Folder("fresh"), s.Folder("updatefloor"))) return state.SkipWithError("copy failed");
    state.ResumeTiming();
    Curl curl;
    std::string object;
    for (const ObjectRef& o : s.changedObjects) {
      if (!curl.Get(ArchiveUrl(o.archive), object, &o) || object.size() != o.size)
        return state.SkipWithError("fetch failed");
      // A new name, then over the old one: the floor also keeps the old file until the new one is whole.
      ObjectRef temp = o;
      temp.path += ".new";
      if (!Place(s.Folder("updatefloor"), temp, reinterpret_cast<const uint8_t*>(object.data())))
        return state.SkipWithError("decode failed");
      fs::rename(s.Folder("updatefloor") + "/" + temp.path, s.Folder("updatefloor") + "/" + o.path);
    }
  }
  for (const ObjectRef& o : s.changedObjects) bytes += o.size;
  Report(state, bytes);
  fs::remove_all(s.Folder("updatefloor"));
}

void BM_UpToDateCheck(benchmark::State& state) {
  Site& s = Site::Get();
  if (!fs::exists(s.Folder("fresh"))) return state.SkipWithError("needs BM_FreshInstall first");
  for (auto _ : state)
    if (!RunUpdate(s.Folder("fresh"), s.build1, s.cdn1, s.build1)) return state.SkipWithError("update failed");
  state.counters["per_1000_files"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFiles / 1000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Report(state, 0);
}

BENCHMARK(BM_FreshInstall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InstallFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DiskFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Update10Percent)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpdateFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpToDateCheck)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
