// Throughput of the HTTP fetcher against the system's curl, both fetching
// the same 1 GiB file from nginx on loopback, over http and https. The peak
// resident set of this process is reported with the fetcher's runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/fetcher/HTTPFetcher.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"
#include "qhl_dl2/testsupport/TLSTestPKI.h"
#include "qhl_dl2/tls/TLSNetwork.h"

// Downloads a 1 GiB file from local nginx servers, once through the fetcher within this process
// and once through a spawned curl, and reports throughput and client processor time. A shared Site
// writes the file and starts one plain and one TLS server the first time a benchmark asks for it.
// Fetch and Curl then pick a server by their secure flag, time whole transfers and check that each
// succeeded. The program's main adds default flags before handing over to the benchmark library.
extern char** environ;

namespace {

using namespace qhl;

constexpr uint64_t kFileSize = uint64_t{1} << 30;

// Owns the served folder and both servers for the length of the process. A server pointer may be
// null after a failed start, so Fetch and Curl test it before use and skip the run.
struct Site {
  std::string dir;
  std::unique_ptr<peers::NginxServer> http;
  std::unique_ptr<peers::NginxServer> https;

  static Site& Get() {
    static Site site;
    return site;
  }

  ~Site() {
    // Both servers go before the folder is deleted, as they serve their files from it.
    http.reset();
    https.reset();
    std::filesystem::remove_all(dir);
  }

 private:
  Site() {
    char pattern[] = "/tmp/qhl-httpbench-XXXXXX";
    dir = mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/www");
    // Written out, not sparse: reading holes makes the server zero every page
    // it sends, which would measure nginx rather than the clients.
    int fd = ::open((dir + "/www/big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::vector<char> block(1 << 20);
      // The first term alone would repeat every 256 bytes; the second shifts the pattern by one
      // after each 4,093 bytes.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4093);
      for (uint64_t written = 0; written < kFileSize; written += block.size())
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
      ::close(fd);
    }
    peers::NginxOptions options;
    options.root = dir + "/www";
    options.maxSeconds = 1800;
    std::string error;
    http = peers::NginxServer::Start(options, &error);
    const auto& pki = qhl::testing::TLSTestPKI::Get();
    // The options are reused, so the second server has the same root as the first and differs only
    // by its certificate and key.
    options.tlsCertificate = pki.good.certificate;
    options.tlsKey = pki.good.key;
    https = peers::NginxServer::Start(options, &error);
  }
};

// Adds user and system time for this process or for its children, depending on who. The children's
// figure covers only those already waited for. A user time of 1 s 500,000 µs and a system time of
// 250,000 µs give 1.75.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client's processor time per GiB: unlike throughput, it hardly moves
// with the load that other work puts on a shared machine.
void ReportClientCpu(benchmark::State& state, double seconds) {
  // Seconds per iteration, scaled from the file's size to one GiB. With a 1 GiB file the scale is
  // 1, so 3 s over one iteration reports 3; the factor keeps the unit right if kFileSize changes.
  state.counters["client_cpu_s_per_GiB"] =
      seconds / static_cast<double>(state.iterations()) * static_cast<double>(uint64_t{1} << 30) / kFileSize;
}

// Counts the content and drops it, so no disk write enters the measurement. Release frees nothing,
// because the sinks are elements of the deque in Fetch.
struct Counter : FetchSink {
  uint64_t bytes = 0;
  bool Begin(uint64_t, const FetchResource&) override { return true; }
  bool Content(uint64_t, const void*, uint64_t, uint32_t length) override {
    bytes += length;
    return true;
  }
  void End(uint64_t, FetchError) override {}
  void Release() override {}
};

void Fetch(benchmark::State& state, bool secure) {
  Site& site = Site::Get();
  peers::NginxServer* server = secure ? site.https.get() : site.http.get();
  if (!server) return state.SkipWithError("nginx did not start");
  std::shared_ptr<Network> plain, tls;
  StandardNetwork::CreateDefault(plain);
  Network* network = plain.get();
  if (secure) {
    // The TLS network is built on top of the plain one, so plain has to exist first and is
    // released last below.
    TLSNetwork::Create(tls, plain.get(), qhl::testing::TLSTestPKI::Get().ca->CertificateFile());
    network = tls.get();
  }
  HTTPFetcher::Parameters p;
  p.network = network;
  std::shared_ptr<HTTPFetcher> fetcher;
  HTTPFetcher::Create(fetcher, p);
  std::string url = (secure ? "https://localhost:" : "http://localhost:") + std::to_string(server->Port()) + "/big.bin";
  std::deque<Counter> sinks;  // each request record holds its sink until it goes
  double cpuBefore = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    // A deque keeps references to its elements valid when it grows at the end, so sinks handed out
    // earlier stay where they are.
    Counter& sink = sinks.emplace_back();
    FetchRequest request;
    request.resource.url = URL::FromString(url);
    request.resource.address = qhl::testing::Loopback4(server->Port());
    FetchError result = FETCH_OK;
    bool done = false;
    // The call returns before the transfer ends; RunUntil below waits for the action to set done.
    // The action holds a reference to that local variable.
    fetcher->Fetch(request, &sink, result, MakeAction([&] { done = true; }));
    qhl::testing::RunUntil(
        *plain, [&] { return done; }, 600 * kNanosecondsPerSecond);
    // The byte count is checked along with the result, because result starts as FETCH_OK and would
    // look like success if the wait ran out.
    if (result != FETCH_OK || sink.bytes != kFileSize) return state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  ReportClientCpu(state, CpuSeconds(RUSAGE_SELF) - cpuBefore);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 51,200 becomes 50. It is the highest value since the process
  // started and never falls between runs.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  bool shut = false;
  // The fetcher shuts down first, while the network that RunUntil needs is still there; the TLS
  // layer and then the plain network follow.
  fetcher->Shutdown(MakeAction([&] { shut = true; }));
  qhl::testing::RunUntil(*plain, [&] { return shut; });
  fetcher.reset();
  tls.reset();
  plain->Shutdown();
  plain.reset();
}

void Curl(benchmark::State& state, bool secure) {
  Site& site = Site::Get();
  peers::NginxServer* server = secure ? site.https.get() : site.http.get();
  if (!server) return state.SkipWithError("nginx did not start");
  std::string url = (secure ? "https://localhost:" : "http://localhost:") + std::to_string(server->Port()) + "/big.bin";
  std::string ca = qhl::testing::TLSTestPKI::Get().ca->CertificateFile();
  double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    // With -f an HTTP error gives a nonzero exit code, which the check below turns into a skipped
    // run.
    const char* argv[] = {"curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca.c_str(), url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return state.SkipWithError("no curl");
    int status = 0;
    // Besides giving the exit status, the wait is what adds curl's processor time to the
    // RUSAGE_CHILDREN total.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  ReportClientCpu(state, CpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
}

void BM_FetchHttp(benchmark::State& state) { Fetch(state, false); }
void BM_FetchHttps(benchmark::State& state) { Fetch(state, true); }
void BM_CurlHttp(benchmark::State& state) { Curl(state, false); }
void BM_CurlHttps(benchmark::State& state) { Curl(state, true); }

// One iteration is one full download; the repetitions set in main supply the samples.
BENCHMARK(BM_FetchHttp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlHttp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FetchHttps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlHttps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Ten single-fetch repetitions in shuffled order, so that load drifting on a
  // shared machine falls on curl and the fetcher alike and the median is
  // stable; flags given on the command line win.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=10";
  // Placed right after the program name and so before the user's flags; a later flag overrides an
  // earlier one.
  args.insert(args.begin() + 1, {interleave, repetitions});
  // Counted before the closing null is added, as argc does not include it.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
