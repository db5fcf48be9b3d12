// A 256 MiB key streamed from nginx over loopback into memory storage through
// the async streamer (ranged download, each 64 KiB slot stored as it fills,
// then read back into the caller's buffer), and the same for shuffled ranges.
// The floors hold what they fetch too: libcurl writing the body into memory
// fresh for each run, as the streamer's store is (the curl command writing to
// /dev/null is kept for reference: it pays for no memory). Each benchmark
// notes the median of its runs and the load (1-minute load average); ours
// note their ratio to each floor measured before them (floor time / ours),
// and to libcurl into memory run beside each of their runs ("ratio_paired").
// The downloader is the test stand-in with short time-outs.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncStreamer.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/game/download/testsupport/LentDownloader.h"
#include "peers/cdn/NginxServer.h"

extern char** environ;

namespace {

using Corvanta::Lock::RefPtr;

constexpr uint64_t kSize = uint64_t{256} << 20;
const kavo::Key kKey("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x01", 16);

struct Site {
  std::string dir, path;
  std::unique_ptr<peers::NginxServer> server;
  static Site& Get() {
    static Site site;
    return site;
  }
  ~Site() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  Site() {
    char pattern[] = "/tmp/qh-streamerbench-XXXXXX";
    dir = mkdtemp(pattern);
    char cdn[64];
    kKey.ToCdnPath(cdn, sizeof cdn);
    path = std::string("other/") + cdn;
    std::filesystem::create_directories(dir + "/www/other/" + std::string(cdn, 6));
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream file(dir + "/www/" + path, std::ios::binary);
    for (uint64_t done = 0; done < kSize; done += block.size()) file.write(block.data(), std::streamsize(block.size()));
    file.close();
    peers::NginxOptions o;
    o.root = dir + "/www";
    o.maxSeconds = 3600;
    std::string error;
    server = peers::NginxServer::Start(o, &error);
    if (!server) abort();
  }
};

// The test downloader, fetching from the site.
void UseSite(kavo::test::LentDownloader& lent) {
  lent.Get()->GetServerSet("default")->Add(
      kavo::DownloadUtil::MakeServerInfo((Site::Get().server->BaseUrl() + "/").c_str()));
}

// One run's streamer over an empty memory store, shut down with the run.
struct StreamerRun {
  std::shared_ptr<kavo::AsyncControl> control = kavo::AsyncControl::Create();
  RefPtr<kavo::MemoryHandler> store = RefPtr<kavo::MemoryHandler>::Adopt(kavo::CreateMemoryHandler({}));
  RefPtr<kavo::AsyncStreamer> streamer;
  RefPtr<kavo::IResidentHandler> handler;

  explicit StreamerRun(const std::shared_ptr<qhl::Downloader>& downloader) {
    kavo::AsyncStreamer::Parameters sp;
    sp.asyncControl = control.get();
    sp.downloader = downloader;
    kavo::AsyncStreamer::Create(streamer, sp);
    streamer->CreateStreamingHandler(handler, "other", store.Get());
  }
  ~StreamerRun() {
    handler.Reset();
    control->Shutdown(true);
  }
  int32_t Read(uint64_t offset, uint64_t size, char* out) {
    kavo::QueryParams q;
    q.kind = kavo::QA_READ_DATA;
    q.key = kKey;
    q.span = {offset, size};
    q.data = out;
    return handler->Query(q).error;
  }
};

// Each run's wall time, for the median the benchmark notes and its ratio to
// the floors.
class RunTimes {
 public:
  explicit RunTimes(benchmark::State& state) : state_(state) {}
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() { seconds_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()); }
  // Called before and after each run of ours: a floor run beside it, untimed
  // by the benchmark, before our even runs and after our odd ones. On this
  // machine the cost of fresh pages swings threefold from one minute to the
  // next, so floors measured in a block of their own can meet another machine
  // than ours do.
  template <typename Floor>
  bool Beside(Floor&& floor) {
    // Even before a run (k runs done, k even) or after one (k + 1 done, k odd).
    if (seconds_.size() % 2 != 0) return true;
    state_.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = floor();
    paired_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state_.ResumeTiming();
    return ok;
  }
  // Notes median and load; `name` keeps the median for later ratios, and
  // each of `floors` measured before gives one.
  void Note(const char* name, const std::vector<const char*>& floors = {}) {
    if (seconds_.empty()) return;
    const double median = Median(seconds_);
    Medians()[name] = median;
    state_.counters["median_ms"] = median * 1e3;
    double load[1] = {0};
    state_.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
    for (const char* floor : floors) {
      auto it = Medians().find(floor);
      if (it != Medians().end()) state_.counters[std::string("ratio_") + floor] = it->second / median;
    }
    if (!paired_.empty()) state_.counters["ratio_paired"] = Median(paired_) / median;
  }

 private:
  static double Median(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
  }
  static std::map<std::string, double>& Medians() {
    static std::map<std::string, double> medians;
    return medians;
  }
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
  std::vector<double> seconds_, paired_;
};

// Runs curl with the words and waits for it; false when there is no curl.
bool RunCurl(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return true;
}

// libcurl writing what it receives into fresh memory of the key's size at
// the offsets asked for; one handle (and connection) per run. Memory to be
// filled in order gets huge pages from its start, as the streamer's store
// gives them to an entry filled in order.
class CurlIntoMemory {
 public:
  explicit CurlIntoMemory(bool inOrder) : handle_(curl_easy_init()) {
    void* at = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bytes_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
    if (bytes_ && inOrder) madvise(bytes_, kSize, MADV_HUGEPAGE);
    curl_easy_setopt(handle_, CURLOPT_URL, Url().c_str());
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, 512L << 10);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Place);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  }
  ~CurlIntoMemory() {
    curl_easy_cleanup(handle_);
    if (bytes_) munmap(bytes_, kSize);
  }
  bool Get(uint64_t offset, uint64_t size) {
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + size - 1);
    curl_easy_setopt(handle_, CURLOPT_RANGE, size == kSize ? nullptr : range.c_str());
    at_ = offset;
    end_ = offset + size;
    return curl_easy_perform(handle_) == CURLE_OK && at_ == end_;
  }

 private:
  static std::string Url() { return Site::Get().server->BaseUrl() + "/" + Site::Get().path; }
  static size_t Place(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlIntoMemory*>(user);
    const size_t n = size * count;
    if (!self->bytes_ || n > self->end_ - self->at_) return 0;
    std::memcpy(self->bytes_ + self->at_, data, n);
    self->at_ += n;
    return n;
  }
  char* bytes_;
  CURL* handle_;
  uint64_t at_ = 0, end_ = 0;
};

bool CurlMemoryWholeFile() { return CurlIntoMemory(true).Get(0, kSize); }

void BM_CurlMemoryWholeFile(benchmark::State& state) {
  RunTimes times(state);
  for (auto _ : state) {
    times.Start();
    if (!CurlMemoryWholeFile()) {
      state.SkipWithError("libcurl failed");
      break;
    }
    times.Stop();
  }
  times.Note("CurlMemoryWholeFile");
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_CurlWholeFile(benchmark::State& state) {
  Site& site = Site::Get();
  const std::vector<std::string> words = {"curl", "-s", "-o", "/dev/null", site.server->BaseUrl() + "/" + site.path};
  RunTimes times(state);
  for (auto _ : state) {
    times.Start();
    if (!RunCurl(words)) {
      state.SkipWithError("no curl");
      break;
    }
    times.Stop();
  }
  times.Note("CurlWholeFile");
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_AsyncStreamerWholeKey(benchmark::State& state) {
  kavo::test::LentDownloader lent;
  UseSite(lent);
  std::vector<char> out(kSize);
  RunTimes times(state);
  for (auto _ : state) {
    if (!times.Beside(CurlMemoryWholeFile)) return state.SkipWithError("libcurl failed");
    times.Start();
    int32_t e;
    {
      StreamerRun run(lent.Get());
      e = run.Read(0, kSize, out.data());
      times.Stop();
    }
    if (e != kavo::E_SUCCESS) state.SkipWithError(kavo::GetErrorName(e));
    if (!times.Beside(CurlMemoryWholeFile)) return state.SkipWithError("libcurl failed");
  }
  times.Note("AsyncStreamerWholeKey", {"CurlMemoryWholeFile", "CurlWholeFile"});
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

// 256 ranges of 256 KiB at shuffled places of the key (64 MiB, no two
// overlapping), each a read of its own through the streamer into an empty
// store, against libcurl fetching the same ranges over one connection into
// fresh memory, and one curl process doing so to /dev/null.
constexpr uint64_t kRange = 256 << 10;
constexpr int kRanges = 256;

std::vector<uint64_t> RangeOffsets() {
  std::vector<uint64_t> slots(kSize / kRange);
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = i * kRange;
  std::mt19937_64 random(41);
  std::shuffle(slots.begin(), slots.end(), random);
  slots.resize(kRanges);
  return slots;
}

bool CurlMemoryRanges(const std::vector<uint64_t>& offsets) {
  CurlIntoMemory curl(false);
  return std::all_of(offsets.begin(), offsets.end(), [&](uint64_t offset) { return curl.Get(offset, kRange); });
}

void BM_CurlMemoryRanges(benchmark::State& state) {
  const std::vector<uint64_t> offsets = RangeOffsets();
  RunTimes times(state);
  for (auto _ : state) {
    times.Start();
    if (!CurlMemoryRanges(offsets)) {
      state.SkipWithError("libcurl failed");
      break;
    }
    times.Stop();
  }
  times.Note("CurlMemoryRanges");
  state.SetBytesProcessed(int64_t(state.iterations() * kRanges * kRange));
}

void BM_CurlRanges(benchmark::State& state) {
  Site& site = Site::Get();
  const std::string url = site.server->BaseUrl() + "/" + site.path;
  std::vector<std::string> words = {"curl"};
  for (uint64_t offset : RangeOffsets()) {
    if (words.size() > 1) words.push_back("--next");
    for (const std::string& w :
         {std::string("-s"), std::string("-r"), std::to_string(offset) + "-" + std::to_string(offset + kRange - 1),
          std::string("-o"), std::string("/dev/null"), url})
      words.push_back(w);
  }
  RunTimes times(state);
  for (auto _ : state) {
    times.Start();
    if (!RunCurl(words)) {
      state.SkipWithError("no curl");
      break;
    }
    times.Stop();
  }
  times.Note("CurlRanges");
  state.SetBytesProcessed(int64_t(state.iterations() * kRanges * kRange));
}

void BM_AsyncStreamerRanges(benchmark::State& state) {
  kavo::test::LentDownloader lent;
  UseSite(lent);
  const std::vector<uint64_t> offsets = RangeOffsets();
  std::vector<char> out(kRange);
  RunTimes times(state);
  const auto floor = [&offsets] { return CurlMemoryRanges(offsets); };
  for (auto _ : state) {
    if (!times.Beside(floor)) return state.SkipWithError("libcurl failed");
    times.Start();
    int32_t e = kavo::E_SUCCESS;
    {
      StreamerRun run(lent.Get());
      for (size_t i = 0; i < offsets.size() && e == kavo::E_SUCCESS; ++i) e = run.Read(offsets[i], kRange, out.data());
      times.Stop();
    }
    if (e != kavo::E_SUCCESS) {
      state.SkipWithError(kavo::GetErrorName(e));
      break;
    }
    if (!times.Beside(floor)) return state.SkipWithError("libcurl failed");
  }
  times.Note("AsyncStreamerRanges", {"CurlMemoryRanges", "CurlRanges"});
  state.SetBytesProcessed(int64_t(state.iterations() * kRanges * kRange));
}

// Floors first: ours note their ratios to the floors' medians.
BENCHMARK(BM_CurlMemoryWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AsyncStreamerWholeKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlMemoryRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AsyncStreamerRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
