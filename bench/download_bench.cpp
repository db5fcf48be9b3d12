// The downloader against the usual command-line clients, all on nginx over
// loopback in one run: a 1 GiB file from one host (curl), the same file in
// ranges over four hosts (aria2c -x4 -s4), and 20,000 ranges of 4 KiB from
// one host (curl --parallel, both at most 64 at a time). The whole file is
// written to a file in /dev/shm by every side; the small ranges are thrown
// away by every side. Each run happens in a process of its own (a child of
// this one for the downloader), which reports its CPU seconds per GiB and its
// own peak resident set.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "bench/CountingSink.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"

extern char** environ;

namespace {

using namespace qhl;
using bench::CountingSink;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr int kHosts = 4;
constexpr uint64_t kSmallRanges = 20000;
constexpr uint64_t kSmallRange = 4096;
constexpr uint64_t kRangesPerHugeDownload = 32;  // the four-host run's split of the file
constexpr size_t kSmallInFlight = 64;            // like curl --parallel-max

struct Site {
  std::string dir;
  std::vector<std::unique_ptr<peers::NginxServer>> hosts;

  static Site& Get() {
    static Site site;
    return site;
  }
  ~Site() {
    hosts.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Url(int host, const char* file) const { return hosts[static_cast<size_t>(host)]->BaseUrl() + "/" + file; }

 private:
  Site() {
    char pattern[] = "/tmp/qhl-dlbench-XXXXXX";
    dir = mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/www");
    // Written out, not sparse, so that the server reads real pages.
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 12));
    for (auto [name, size] : {std::pair{"big.bin", kGiB}, std::pair{"ranges.bin", kSmallRanges * kSmallRange}}) {
      std::ofstream file(dir + "/www/" + name, std::ios::binary);
      for (uint64_t done = 0; done < size; done += block.size())
        file.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
    }
    for (int i = 0; i < kHosts; ++i) {
      peers::NginxOptions options;
      options.root = dir + "/www";
      options.address = "127.0.0." + std::to_string(i + 1);
      options.maxSeconds = 3600;
      options.keepaliveRequests = 100000;
      std::string error;
      auto server = peers::NginxServer::Start(options, &error);
      if (!server) return;
      hosts.push_back(std::move(server));
    }
  }
};

// Writes every block where it belongs in a file, as the command-line clients do.
struct FileSink : DownloadSink {
  int fd = -1;
  uint64_t bytes = 0;
  bool ok = true;
  explicit FileSink(int file) : fd(file) {}
  void Init(uint64_t, const DownloadRequest&) override {}
  bool Begin(uint64_t, const DownloadResource&) override { return true; }
  bool Content(uint64_t, const DownloadContent& c) override {
    const char* data = static_cast<const char*>(static_cast<const void*>(c.data));
    for (uint64_t done = 0; done < c.length;) {
      ssize_t n = ::pwrite(fd, data + done, c.length - done, static_cast<off_t>(c.offset + done));
      if (n <= 0) return ok = false;
      done += static_cast<uint64_t>(n);
    }
    bytes += c.length;
    return true;
  }
  void End(uint64_t, DownloadError) override {}
};

// A private folder in /dev/shm for the downloaded file, removed afterwards.
struct ShmFolder {
  std::string path;
  ShmFolder() {
    char pattern[] = "/dev/shm/qhl-dlbench-XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "";
  }
  ~ShmFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string File() const { return path + "/big.bin"; }
};

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmHWM of a process status file, in MiB; 0 when it cannot be read.
double PeakMiB(const std::string& statusFile) {
  std::ifstream status(statusFile);
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

void Report(benchmark::State& state, uint64_t bytesPerIteration, double cpuSeconds, double peakMiB) {
  double gib = static_cast<double>(state.iterations() * bytesPerIteration) / static_cast<double>(kGiB);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  state.counters["cpu_s_per_GiB"] = gib > 0 ? cpuSeconds / gib : 0;
  state.counters["peak_rss_MiB"] = peakMiB;
}

// Waits for a child to end; adds its CPU time and notes its own peak set, read
// while it runs: the peak that wait4 reports also counts this process's pages,
// which a child shares until it execs.
bool WaitFor(pid_t pid, double& cpuSeconds, double& peakMiB) {
  int status = 0;
  rusage u{};
  double peak = 0;
  for (;;) {
    peak = std::max(peak, PeakMiB("/proc/" + std::to_string(pid) + "/status"));
    pid_t done = wait4(pid, &status, WNOHANG, &u);
    if (done == pid) break;
    if (done < 0) return false;
    usleep(2000);
  }
  cpuSeconds += CpuSeconds(u);
  peakMiB = std::max(peakMiB, peak);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `work` in a child process of its own, as a client program would be.
bool RunInChild(const std::function<bool()>& work, double& cpuSeconds, double& peakMiB) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(work() ? 0 : 1);
  return WaitFor(pid, cpuSeconds, peakMiB);
}

// Runs a client program to its end; adds its CPU time and notes its peak set.
bool RunClient(const std::vector<std::string>& args, double& cpuSeconds, double& peakMiB) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  return WaitFor(pid, cpuSeconds, peakMiB);
}

std::unique_ptr<testing::DownloadTestbed> MakeDownloader(int hosts) {
  StandardDownloader::Parameters p;
  p.noProxy = true;
  p.fetchers = FETCHERS_HTTP;
  auto bed = std::make_unique<testing::DownloadTestbed>(p);
  std::vector<std::string> urls;
  for (int i = 0; i < hosts; ++i) urls.push_back(Site::Get().hosts[static_cast<size_t>(i)]->BaseUrl() + "/");
  if (!bed->Ok() || !bed->AddServers(nullptr, urls)) return nullptr;
  return bed;
}

constexpr Duration kLong = 600 * kNanosecondsPerSecond;

// Downloads [offset, offset + size) of `file` as `parts` downloads at once,
// at most `inFlight` running at a time; false when one failed. Completions
// are counted, not searched for: with every part queued at once, scanning the
// running downloads on each turn of the loop cost more than the downloads.
// Writes into `fd` when it is open, else only counts.
bool DownloadRanges(testing::DownloadTestbed& bed, const char* file, uint64_t parts, uint64_t partSize, size_t inFlight,
                    uint64_t& received, int fd = -1) {
  struct Tally {
    uint64_t finished = 0;
    bool ok = true;
  };
  auto tally = std::make_shared<Tally>();
  std::vector<Corvanta::Lock::RefPtr<DownloadSink>> sinks;
  std::vector<Corvanta::Lock::RefPtr<CountingSink>> counters;
  std::vector<Corvanta::Lock::RefPtr<FileSink>> writers;
  sinks.reserve(parts);
  uint64_t next = 0;
  while (tally->finished < parts) {
    while (next < parts && next - tally->finished < inFlight) {
      if (fd >= 0) {
        writers.emplace_back(new FileSink(fd));
        sinks.emplace_back(writers.back().Get());
      } else {
        counters.emplace_back(new CountingSink);
        sinks.emplace_back(counters.back().Get());
      }
      Action completion;
      auto* fn = detail::MakeDownloadFn(completion, [tally](DownloadError e) {
        ++tally->finished;
        tally->ok = tally->ok && e == DOWNLOAD_OK;
      });
      bed.Get().Download(testing::DownloadTestbed::Request(file, next * partSize, partSize), sinks.back().Get(),
                         fn->error, std::move(completion));
      ++next;
    }
    // Back to the top only when a part can be started or all are done.
    auto slotFree = [&] { return tally->finished == parts || (next < parts && next - tally->finished < inFlight); };
    if (!testing::RunUntil(bed.Net(), slotFree, kLong)) return false;
  }
  for (const auto& s : counters) received += s->bytes;
  for (const auto& s : writers) {
    received += s->bytes;
    tally->ok = tally->ok && s->ok;
  }
  return tally->ok;
}

// One run of the downloader in a child: `parts` ranges of the big file over
// `hosts` hosts into a preallocated file in /dev/shm.
bool OursToShm(int hosts, uint64_t parts) {
  ShmFolder folder;
  int fd = ::open(folder.File().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(kGiB)) != 0) return false;
  auto bed = MakeDownloader(hosts);
  uint64_t received = 0;
  const bool ok = bed && DownloadRanges(*bed, "big.bin", parts, kGiB / parts, parts, received, fd) && received == kGiB;
  ::close(fd);
  return ok;
}

void BM_OneHost1GiB(benchmark::State& state) {
  if (Site::Get().hosts.size() != kHosts) return state.SkipWithError("nginx did not start");
  double cpu = 0, peak = 0;
  for (auto _ : state)
    if (!RunInChild([] { return OursToShm(1, 1); }, cpu, peak)) return state.SkipWithError("download failed");
  Report(state, kGiB, cpu, peak);
}

void BM_CurlOneHost(benchmark::State& state) {
  if (Site::Get().hosts.size() != kHosts) return state.SkipWithError("nginx did not start");
  double cpu = 0, peak = 0;
  for (auto _ : state) {
    ShmFolder folder;
    if (!RunClient({"curl", "-s", "-f", "-o", folder.File(), Site::Get().Url(0, "big.bin")}, cpu, peak))
      return state.SkipWithError("curl failed");
  }
  Report(state, kGiB, cpu, peak);
}

void BM_FourHosts1GiB(benchmark::State& state) {
  if (Site::Get().hosts.size() != kHosts) return state.SkipWithError("nginx did not start");
  double cpu = 0, peak = 0;
  for (auto _ : state)
    if (!RunInChild([] { return OursToShm(kHosts, kRangesPerHugeDownload); }, cpu, peak))
      return state.SkipWithError("download failed");
  Report(state, kGiB, cpu, peak);
}

void BM_Aria2FourHosts(benchmark::State& state) {
  if (Site::Get().hosts.size() != kHosts) return state.SkipWithError("nginx did not start");
  double cpu = 0, peak = 0;
  for (auto _ : state) {
    ShmFolder folder;
    // Its best flags for one large file over several hosts, as measured here.
    std::vector<std::string> args = {"aria2c",
                                     "-q",
                                     "-x16",
                                     "-s16",
                                     "-k1M",
                                     "--enable-mmap",
                                     "--file-allocation=falloc",
                                     "--allow-overwrite=true",
                                     "-d",
                                     folder.path,
                                     "-o",
                                     "big.bin"};
    for (int i = 0; i < kHosts; ++i) args.push_back(Site::Get().Url(i, "big.bin"));
    if (!RunClient(args, cpu, peak)) return state.SkipWithError("aria2c failed");
  }
  Report(state, kGiB, cpu, peak);
}

void RunSmallRanges(benchmark::State& state, uint64_t inFlight) {
  if (Site::Get().hosts.size() != kHosts) return state.SkipWithError("nginx did not start");
  double cpu = 0, peak = 0;
  for (auto _ : state) {
    auto work = [inFlight] {
      auto bed = MakeDownloader(1);
      uint64_t received = 0;
      return bed && DownloadRanges(*bed, "ranges.bin", kSmallRanges, kSmallRange, inFlight, received) &&
             received == kSmallRanges * kSmallRange;
    };
    if (!RunInChild(work, cpu, peak)) return state.SkipWithError("download failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallRanges));
  Report(state, kSmallRanges * kSmallRange, cpu, peak);
}

void BM_SmallRanges(benchmark::State& state) { RunSmallRanges(state, kSmallInFlight); }

// The same ranges all asked for at once: what a caller that queues its
// whole work list pays.
void BM_SmallRangesAllQueued(benchmark::State& state) { RunSmallRanges(state, kSmallRanges); }

void BM_CurlSmallRanges(benchmark::State& state) {
  if (Site::Get().hosts.size() != kHosts) return state.SkipWithError("nginx did not start");
  // One configuration file with every range, each sent to /dev/null.
  std::string config = Site::Get().dir + "/ranges.curl";
  {
    std::ofstream f(config);
    std::string url = Site::Get().Url(0, "ranges.bin");
    for (uint64_t i = 0; i < kSmallRanges; ++i) {
      if (i) f << "next\n";
      f << "url = \"" << url << "\"\nrange = \"" << i * kSmallRange << "-" << (i + 1) * kSmallRange - 1
        << "\"\noutput = \"/dev/null\"\n";
    }
  }
  double cpu = 0, peak = 0;
  for (auto _ : state)
    if (!RunClient({"curl", "-s", "-f", "--parallel", "--parallel-max", std::to_string(kSmallInFlight), "-K", config},
                   cpu, peak))
      return state.SkipWithError("curl failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallRanges));
  Report(state, kSmallRanges * kSmallRange, cpu, peak);
}

BENCHMARK(BM_OneHost1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlOneHost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FourHosts1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Aria2FourHosts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallRanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallRangesAllQueued)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlSmallRanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
