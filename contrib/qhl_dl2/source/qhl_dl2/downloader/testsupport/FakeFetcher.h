/*
 * Fetch only records the request and takes a reference on the sink; the test then plays the server
 * through Issue, Begin, Content and End, in that order, with End closing the fetch exactly once.
 * Cancels, shutdowns and instantFile answers are posted to the network's dispatcher, so they take
 * effect when the test polls it. EngineTest ties this together: MakeEngine builds the engine
 * around a fetcher, AddServers makes hosts ready, Start begins a download, and Tick moves now_ and
 * lets the engine react.
 */
#pragma once
// Test doubles around the downloader engine: a fetcher whose fetches the test
// drives by hand, a sink that records what it is given, and a fixture with an
// engine on a fake clock whose timed tick never fires by itself (tests call
// OnTick after moving the clock).

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qhl_dl2/downloader/ActiveDownload.h"
#include "qhl_dl2/downloader/Downloader.h"
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl::testing {

class FakeFetcher : public Fetcher {
 public:
  // Entries stay in the list after their end, so tests can still inspect the request. The sink
  // pointer is backed by a reference only until ended is set; after that the sink may be gone.
  struct Started {
    uint64_t id = 0;
    FetchRequest request;
    FetchSink* sink = nullptr;
    bool cancelRequested = false;
    bool ended = false;
  };

  explicit FakeFetcher(Network& network, std::vector<std::string>* shutdownLog = nullptr, std::string name = "")
      : network_(network), shutdownLog_(shutdownLog), name_(std::move(name)) {}
  // Gives back the references of fetches that never ended. Their sinks get no End and their
  // completions do not run.
  ~FakeFetcher() override {
    for (auto& s : started)
      if (!s.ended) s.sink->DropRef();
  }

  uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion) override {
    Started& s = started.emplace_back();
    s.id = nextId_++;
    s.request = request;
    s.sink = sink;
    sink->AddRef();
    // The address of the caller's result is kept and written in End, so that variable has to live
    // until the completion runs.
    results_[s.id] = {&result, std::move(completion)};
    sink->Init(s.id, request);
    uint64_t id = s.id;
    if (instantFile)
      network_.GetDispatcher()->Post(MakeAction([this, id] {
        if (Find(id)->ended || !Respond(id, instantFile->size())) return;
        const FetchResource& r = Find(id)->request.resource;
        // An open range runs to the end of the file: with 1000 bytes and offset 200, end is 1000
        // and the length 800. With size 50, end is 250 and the length 50.
        uint64_t end = r.size == UINT64_MAX ? instantFile->size() : r.offset + r.size;
        // A refused Content has already ended the fetch with FETCH_ERR_REJECTED, so FETCH_OK is
        // sent only when the bytes were accepted.
        if (Content(id, *instantFile, r.offset, static_cast<uint32_t>(end - r.offset))) End(id, FETCH_OK);
      }));
    return id;
  }

  // Cancellation is answered later, from the dispatcher, as the real one does.
  FetchError Cancel(uint64_t id) override {
    cancels.push_back(id);
    if (Started* s = Find(id)) s->cancelRequested = true;
    network_.GetDispatcher()->Post(MakeAction([this, id] {
      // Looked up again when the action runs, because the test may have ended the fetch since the
      // cancel; a second End would drop the sink's reference twice.
      if (Started* s = Find(id); s && !s->ended) End(id, FETCH_CANCELED);
    }));
    return FETCH_OK;
  }
  void Shutdown() override {}
  bool Shutdown(Action&& completion) override {
    // The log gets "asked" at the call and "done" when the dispatcher gets to it, so tests can
    // check the order across fetchers. Running fetches are not ended here.
    if (shutdownLog_) shutdownLog_->push_back(name_ + " asked");
    return network_.GetDispatcher()->Post(MakeAction([this, done = std::move(completion)] {
      if (shutdownLog_) shutdownLog_->push_back(name_ + " done");
      done.Invoke();
    }));
  }
  // Only this one uint32_t lies behind the pointer. It matches the first field of
  // HTTPFetcher::Parameters; reading further fields through it would run past it.
  const void* GetParameters() const override { return &maxConnectionsPerHost; }

  // Null for an unknown id. The driving methods below use the result unchecked, so they need an id
  // that Fetch returned.
  Started* Find(uint64_t id) {
    for (auto& s : started)
      if (s.id == id) return &s;
    return nullptr;
  }
  Started& Last() { return started.back(); }
  size_t Running() const {
    size_t n = 0;
    for (const auto& s : started) n += s.ended ? 0 : 1;
    return n;
  }

  void Issue(uint64_t id) { Find(id)->sink->Issue(id, Find(id)->request.resource); }
  // The response head; a refusal ends the fetch as the real fetcher does.
  bool Begin(uint64_t id, uint64_t offset, uint64_t size, uint64_t total) {
    // Works on a copy, so the recorded request keeps the range that was asked for.
    FetchResource r = Find(id)->request.resource;
    r.offset = offset;
    r.size = size;
    r.totalSize = total;
    if (Find(id)->sink->Begin(id, r)) return true;
    End(id, FETCH_ERR_REJECTED);
    return false;
  }
  // Issue and a 206 head for exactly the range asked for.
  bool Respond(uint64_t id, uint64_t total) {
    Issue(id);
    const FetchResource& r = Find(id)->request.resource;
    // Cut at the end of the file: for total 1000, offset 900 and size 200 it gives 100. The offset
    // must not exceed total, or the unsigned subtraction wraps.
    uint64_t size = r.size == UINT64_MAX ? total - r.offset : std::min(r.size, total - r.offset);
    return Begin(id, r.offset, size, total);
  }
  // The vector is the whole file and offset a position in it, so offset + length must stay within
  // its size. With endOnRefusal false, a refused fetch stays open for the test to end.
  bool Content(uint64_t id, const std::vector<uint8_t>& file, uint64_t offset, uint32_t length,
               bool endOnRefusal = true) {
    if (Find(id)->sink->Content(id, file.data() + offset, offset, length)) return true;
    if (endOnRefusal) End(id, FETCH_ERR_REJECTED);
    return false;
  }
  void End(uint64_t id, FetchError error) {
    Started* s = Find(id);
    // Set before the sink hears of it, so code called from the sink's End already sees this fetch
    // as finished in Running.
    s->ended = true;
    s->sink->End(id, error);
    auto& r = results_[id];
    *r.first = error;
    // The result is written before the completion that may read it. The sink's reference goes
    // last, as dropping it may delete the sink.
    Action done = std::move(r.second);
    done.Invoke();
    s->sink->DropRef();
  }

  uint32_t maxConnectionsPerHost = 2;
  // Set: every fetch is answered in full from this file, from the dispatcher.
  const std::vector<uint8_t>* instantFile = nullptr;
  std::deque<Started> started;  // stable while sinks start more fetches
  std::vector<uint64_t> cancels;

 private:
  Network& network_;
  std::vector<std::string>* shutdownLog_;
  std::string name_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::pair<FetchError*, Action>> results_;
};

struct RecordingSink : DownloadSink {
  uint64_t expectedOffset = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> blockSizes;
  std::vector<const void*> blockData;  // where each block's bytes lay when handed over
  std::vector<std::string> events;
  bool gapOrOverlap = false;
  bool refuseBegin = false;
  uint64_t refuseContentAfter = UINT64_MAX;
  DownloadResource resource;
  DownloadError error = DOWNLOAD_ERR_FAILURE;

  void Init(uint64_t, const DownloadRequest& request) override {
    expectedOffset = request.offset;
    events.push_back("init");
  }
  bool Begin(uint64_t, const DownloadResource& r) override {
    resource = r;
    events.push_back("begin " + std::to_string(r.offset) + " " + std::to_string(r.size));
    return !refuseBegin;
  }
  bool Content(uint64_t, const DownloadContent& c) override {
    // A wrong offset sets the flag for good, but the next block is then expected after this one,
    // so one gap does not make all later blocks look wrong.
    if (c.offset != expectedOffset) gapOrOverlap = true;
    expectedOffset = c.offset + c.length;
    bytes.insert(bytes.end(), c.data, c.data + c.length);
    blockSizes.push_back(c.length);
    blockData.push_back(c.data);
    // The block that crosses the limit is recorded and then refused: with a limit of 100 and
    // blocks of 60 bytes, the second returns false and bytes holds 120.
    return bytes.size() <= refuseContentAfter;
  }
  void End(uint64_t, DownloadError e) override {
    error = e;
    events.push_back(std::string("end ") + DownloadErrorToString(e));
  }
  bool Ended() const { return !events.empty() && events.back().rfind("end ", 0) == 0; }
};

// What the caller of a download sees of its completion.
struct Outcome {
  bool done = false;
  DownloadError error = DOWNLOAD_ERR_FAILURE;
};

class EngineTest : public ::testing::Test {
 protected:
  static constexpr Duration kSecond = kNanosecondsPerSecond;
  static constexpr Duration kMs = kNanosecondsPerMillisecond;

  void SetUp() override {
    ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK);
    fetcher_ = std::make_shared<FakeFetcher>(*network_, &shutdownLog_, "http");
  }
  void TearDown() override {
    // The engine goes before the network whose dispatcher, resolver and timers it was given.
    impl_.reset();
    network_->Shutdown();
  }

  // An engine (and a fresh fetcher) whose timed tick is far away and whose
  // clock the test moves.
  void MakeEngine(StandardDownloaderParameters p = {}, Duration tickInterval = 100000 * kSecond) {
    impl_.reset();
    fetcher_ = std::make_shared<FakeFetcher>(*network_, &shutdownLog_, "http");
    // These two overwrite whatever the caller put in p; the tick interval is set through the
    // second argument.
    p.updateInterval = tickInterval;
    p.hostUpdateInterval = 0;
    StandardDownloaderImpl::Services s;
    s.dispatcher = network_->GetDispatcher()->shared_from_this();
    s.resolver = network_->GetResolver()->shared_from_this();
    s.timers = network_->GetTimerService()->shared_from_this();
    // Fixed values in place of random ones make each run take the same choices.
    s.random.explore = [] { return 1; };
    s.random.wallMicroseconds = [] { return uint64_t{4242}; };
    impl_ = std::make_shared<StandardDownloaderImpl>(s, p, nullptr, [this] { return now_; });
    impl_->AddFetcher("http", fetcher_);
    impl_->Update();
  }

  // Adds servers (each "http://ADDRESS:80/") to a set and waits until ready.
  std::shared_ptr<StandardDownloadServerSet> AddServers(const char* set, std::vector<std::string> addresses,
                                                        bool fallback = false, uint32_t priority = 0) {
    auto s = std::static_pointer_cast<StandardDownloadServerSet>(impl_->GetServerSet(set));
    for (const auto& a : addresses)
      EXPECT_EQ(s->Add(DownloadServerInfo{URL::FromString("http://" + a + ":80/"), priority, fallback, -1}),
                DOWNLOAD_OK);
    EXPECT_TRUE(RunUntil(*network_, [&] { return s->AllReady(); }));
    Settle();
    return s;
  }

  // Runs what the dispatcher has queued.
  void Settle() {
    // Stops at the first Poll that returns false. The bound keeps work that posts itself again
    // from hanging the test.
    for (int i = 0; i < 1000 && network_->GetDispatcher()->Poll(); ++i) {
    }
  }

  DownloadRequest Request(const char* path, uint64_t offset, uint64_t size, const char* set = "default",
                          uint8_t flags = 0, uint32_t priority = 0) {
    DownloadRequest r;
    r.serverSet = set;
    r.path = URL::FromPath(path);
    r.offset = offset;
    r.size = size;
    r.flags = flags;
    r.priority = priority;
    return r;
  }

  // A null sink is created here and handed back through the reference. The outcome is captured by
  // reference and must outlive the download; done stays false until the completion runs.
  uint64_t Start(const DownloadRequest& request, Corvanta::Lock::RefPtr<RecordingSink>& sink, Outcome& outcome) {
    if (!sink) sink = Corvanta::Lock::RefPtr<RecordingSink>(new RecordingSink);
    Action completion;
    auto* r = detail::MakeDownloadFn(completion, [&outcome](DownloadError e) {
      outcome.done = true;
      outcome.error = e;
    });
    uint64_t id = impl_->Download(request, sink.Get(), r->error, std::move(completion));
    Settle();
    return id;
  }

  void Tick(Duration advance) {
    // The clock moves first, so OnTick sees the new time; Settle then runs what the tick posted.
    now_ += advance;
    impl_->OnTick();
    Settle();
  }

  static std::vector<uint8_t> File(size_t size) {
    std::vector<uint8_t> f(size);
    // Each byte depends only on its index (0, 187, 119 for the first three), so files of the same
    // size are equal and a shorter one is a prefix of a longer one.
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return f;
  }

  std::string HostOf(const FakeFetcher::Started& s) const {
    char b[kNetworkAddressTextSize];
    return s.request.resource.address.Format(b, sizeof b);
  }

  detail::DlHostInfo& HostRecord(StandardDownloadServerSet& set, size_t server) {
    // Needs a server that already has a host, which AddServers waits for; front() of an empty list
    // is undefined.
    return set.Servers()[server]->hosts.front();
  }

  // Declared ahead of fetcher_ and therefore destroyed after it, since the fetcher keeps a
  // reference to the network. The same holds for shutdownLog_, which it points to.
  std::shared_ptr<Network> network_;
  std::vector<std::string> shutdownLog_;
  std::shared_ptr<FakeFetcher> fetcher_;
  std::shared_ptr<StandardDownloaderImpl> impl_;
  TimePoint now_ = 5000 * kSecond;
};

}  // namespace qhl::testing
