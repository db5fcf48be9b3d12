// A 256 MiB key streamed from nginx over loopback into memory storage through
// the async streamer (ranged download, each 64 KiB slot stored as it fills,
// then read back into the caller's buffer), against curl fetching the same
// file to /dev/null; and the same for shuffled ranges. Wall time per run;
// compare each pair at about the same "load" (1-minute load average).
// The downloader is the test stand-in with short time-outs.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "game/download/testsupport/LentDownloader.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncStreamer.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/download/DownloadUtil.h"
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

void NoteLoad(benchmark::State& state) {
  double load[1] = {0};
  state.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : 0.0;
}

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

void BM_AsyncStreamerWholeKey(benchmark::State& state) {
  kavo::test::LentDownloader lent;
  UseSite(lent);
  std::vector<char> out(kSize);
  for (auto _ : state) {
    StreamerRun run(lent.Get());
    const int32_t e = run.Read(0, kSize, out.data());
    if (e != kavo::E_SUCCESS) state.SkipWithError(kavo::GetErrorName(e));
  }
  NoteLoad(state);
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_CurlWholeFile(benchmark::State& state) {
  Site& site = Site::Get();
  const std::vector<std::string> words = {"curl", "-s", "-o", "/dev/null", site.server->BaseUrl() + "/" + site.path};
  for (auto _ : state) {
    if (!RunCurl(words)) {
      state.SkipWithError("no curl");
      break;
    }
  }
  NoteLoad(state);
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

// 256 ranges of 256 KiB at shuffled places of the key (64 MiB, no two
// overlapping), each a read of its own through the streamer into an empty
// store, against one curl process fetching the same ranges over one
// connection.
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

void BM_AsyncStreamerRanges(benchmark::State& state) {
  kavo::test::LentDownloader lent;
  UseSite(lent);
  const std::vector<uint64_t> offsets = RangeOffsets();
  std::vector<char> out(kRange);
  for (auto _ : state) {
    StreamerRun run(lent.Get());
    for (uint64_t offset : offsets) {
      const int32_t e = run.Read(offset, kRange, out.data());
      if (e != kavo::E_SUCCESS) {
        state.SkipWithError(kavo::GetErrorName(e));
        break;
      }
    }
  }
  NoteLoad(state);
  state.SetBytesProcessed(int64_t(state.iterations() * kRanges * kRange));
}

void BM_CurlRanges(benchmark::State& state) {
  Site& site = Site::Get();
  const std::string url = site.server->BaseUrl() + "/" + site.path;
  std::vector<std::string> words = {"curl"};
  for (uint64_t offset : RangeOffsets()) {
    if (words.size() > 1) words.push_back("--next");
    for (const std::string& w : {std::string("-s"), std::string("-r"),
                                 std::to_string(offset) + "-" + std::to_string(offset + kRange - 1),
                                 std::string("-o"), std::string("/dev/null"), url})
      words.push_back(w);
  }
  for (auto _ : state) {
    if (!RunCurl(words)) {
      state.SkipWithError("no curl");
      break;
    }
  }
  NoteLoad(state);
  state.SetBytesProcessed(int64_t(state.iterations() * kRanges * kRange));
}

BENCHMARK(BM_AsyncStreamerWholeKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_AsyncStreamerRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
