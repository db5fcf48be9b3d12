// The downloader engine's own cost per download: many small downloads queued
// at once on one host, answered at once by a fetcher that needs no network.

#include <benchmark/benchmark.h>

#include <vector>

#include "base/lock/RefPtr.h"
#include "bench/CountingSink.h"
#include "qhl_dl2/downloader/StandardDownloader.h"
#include "qhl_dl2/fetcher/Fetcher.h"
#include "qhl_dl2/net/StandardNetwork.h"

namespace {

using namespace qhl;
using bench::CountingSink;

// Each resource is reported as 1 GiB long, which leaves room for the furthest byte asked for
// below: 256 MiB in one benchmark, 20000 * 4096 = 81,920,000 in the other.
constexpr uint64_t kFileSize = 1 << 30;

// Answers every fetch in full from one posted action.
class InstantFetcher : public Fetcher {
 public:
  // One 64 KiB buffer of a single repeated byte serves every chunk, so no time goes into making
  // content.
  explicit InstantFetcher(Network& network) : network_(network), bytes_(65536, 0x5a) {}
  uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion) override {
    uint64_t id = nextId_++;
    // This reference keeps the sink alive until the posted action has made its last call on it;
    // the DropRef at the end of that action is its pair.
    sink->AddRef();
    sink->Init(id, request);
    FetchError* slot = &result;
    // The request is captured by value because the caller's reference need not outlive this call.
    // The result is captured as a pointer, so the caller has to keep it in place until the
    // completion has run.
    network_.GetDispatcher()->Post(MakeAction([this, id, request, sink, slot, done = std::move(completion)] {
      FetchResource r = request.resource;
      sink->Issue(id, r);
      r.totalSize = kFileSize;
      // UINT64_MAX as a size asks for everything from the offset on: an offset of 4096 becomes a
      // size of 2^30 - 4096. This has to be settled before Begin and the loop, which both use
      // r.size.
      if (r.size == UINT64_MAX) r.size = kFileSize - r.offset;
      FetchError e = FETCH_OK;
      if (!sink->Begin(id, r)) {
        e = FETCH_ERR_REJECTED;
      } else {
        // Sends chunks of at most 65536 bytes and stops at the first one the sink refuses. A range
        // of 100000 bytes goes out as 65536 and then 34464.
        for (uint64_t at = 0; at < r.size && e == FETCH_OK; at += bytes_.size()) {
          uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes_.size(), r.size - at));
          if (!sink->Content(id, bytes_.data(), r.offset + at, n)) e = FETCH_ERR_REJECTED;
        }
      }
      // End is reached on every path, including a refused Begin. The result is stored before the
      // completion is invoked, so code that runs from the completion can already read it.
      sink->End(id, e);
      *slot = e;
      done.Invoke();
      sink->DropRef();
    }));
    return id;
  }
  FetchError Cancel(uint64_t) override { return FETCH_OK; }
  void Shutdown() override {}
  bool Shutdown(Action&& completion) override { return network_.GetDispatcher()->Post(std::move(completion)); }
  // The untyped pointer leads to a member, so it is valid only while this fetcher lives.
  const void* GetParameters() const override { return &maxConnectionsPerHost_; }

 private:
  Network& network_;
  std::vector<uint8_t> bytes_;
  uint64_t nextId_ = 1;
  uint32_t maxConnectionsPerHost_ = 2;
};

// A downloader over the instant fetcher with one server, ready.
struct Rig {
  // Declared before the downloader, and so destroyed after it, because the downloader is given the
  // network as a raw pointer.
  std::shared_ptr<Network> network;
  std::shared_ptr<Downloader> downloader;

  Rig() {
    StandardNetwork::CreateDefault(network);
    StandardDownloader::Parameters p;
    p.network = network.get();
    p.noProxy = true;
    StandardDownloader::Create(downloader, p);
    downloader->AddFetcher("http", std::make_shared<InstantFetcher>(*network));
    bool ready = false;
    Action added;
    // The lambda writes to a local by reference, so the constructor must not return before it has
    // run; the loop below pumps the dispatcher until then.
    auto* a = detail::MakeAddServerFn(added, [&ready](DownloadError, unsigned long) { ready = true; });
    downloader->GetServerSet(nullptr)->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.1:80/"), 0, false, -1},
                                           a->hostCount, a->error, std::move(added));
    while (!ready) network->GetDispatcher()->RunOnce();
  }
  // Shutdown reports through an action, so the dispatcher is pumped until that has run. The
  // downloader is released before the network it works on is shut down.
  ~Rig() {
    bool shut = false;
    downloader->Shutdown(MakeAction([&shut] { shut = true; }));
    while (!shut) network->GetDispatcher()->RunOnce();
    downloader.reset();
    network->Shutdown();
  }
};

// The engine's cost per byte: its buffer and the ordered hand-over.
void BM_OneLargeDownload(benchmark::State& state) {
  // Built once, outside the timed loop, so server setup and teardown stay out of the figures.
  Rig rig;
  const uint64_t size = 256ull << 20;
  for (auto _ : state) {
    Corvanta::Lock::RefPtr<CountingSink> sink(new CountingSink);
    bool done = false;
    DownloadRequest r;
    r.path = URL::FromPath("data.bin");
    r.size = size;
    r.flags = DOWNLOAD_FLAG_DISABLE_HOST_RACING;
    Action completion;
    auto* d = detail::MakeDownloadFn(completion, [&done](DownloadError) { done = true; });
    rig.downloader->Download(r, sink.Get(), d->error, std::move(completion));
    while (!done) rig.network->GetDispatcher()->RunOnce();
    benchmark::DoNotOptimize(sink->bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OneLargeDownload)->Unit(benchmark::kMillisecond);

// Each iteration gets a new network and downloader, built and torn down with the clock paused. The
// timed part is queueing all the downloads and pumping until the last one completes.
void BM_QueuedSmallDownloads(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<Network> network;
    StandardNetwork::CreateDefault(network);
    StandardDownloader::Parameters p;
    p.network = network.get();
    p.noProxy = true;
    std::shared_ptr<Downloader> downloader;
    StandardDownloader::Create(downloader, p);
    downloader->AddFetcher("http", std::make_shared<InstantFetcher>(*network));
    auto set = downloader->GetServerSet(nullptr);
    bool ready = false;
    Action added;
    auto* a = detail::MakeAddServerFn(added, [&ready](DownloadError, unsigned long) { ready = true; });
    set->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.1:80/"), 0, false, -1}, a->hostCount, a->error,
             std::move(added));
    while (!ready) network->GetDispatcher()->RunOnce();
    state.ResumeTiming();

    Corvanta::Lock::RefPtr<CountingSink> sink(new CountingSink);
    int64_t done = 0;
    for (int64_t i = 0; i < count; ++i) {
      DownloadRequest r;
      r.path = URL::FromPath("data.bin");
      // Neighbouring ranges of one path that never overlap: download 0 covers bytes 0 to 4095,
      // download 1 covers 4096 to 8191.
      r.offset = static_cast<uint64_t>(i) * 4096;
      r.size = 4096;
      Action completion;
      auto* d = detail::MakeDownloadFn(completion, [&done](DownloadError) { ++done; });
      // The whole batch is handed over before this function pumps the dispatcher, so the engine
      // has to deal with a full backlog.
      downloader->Download(r, sink.Get(), d->error, std::move(completion));
    }
    while (done < count) network->GetDispatcher()->RunOnce();
    benchmark::DoNotOptimize(sink->bytes);

    state.PauseTiming();
    bool shut = false;
    // Same order as in ~Rig, and needed within the iteration because the actions refer to its
    // locals.
    downloader->Shutdown(MakeAction([&shut] { shut = true; }));
    while (!shut) network->GetDispatcher()->RunOnce();
    downloader.reset();
    network->Shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// Two queue lengths show whether the cost per download grows with the backlog: with a constant
// cost, both report about the same items per second.
BENCHMARK(BM_QueuedSmallDownloads)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
