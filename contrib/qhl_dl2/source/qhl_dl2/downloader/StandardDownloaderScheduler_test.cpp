/*
 * Runs the scheduler against a fake fetcher and a clock the tests move by hand. Each test builds
 * an engine, adds servers to a set, starts downloads and then plays the server's part with
 * Respond, Content and End, or lets time pass with Tick. Cancellations and other posted work take
 * effect once Settle has run the dispatcher, so the checks follow it. The results are read from
 * the fetcher's record of started and cancelled fetches, the events seen by the sink and the
 * outcome left by the completion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qhl_dl2/downloader/testsupport/FakeFetcher.h"

namespace qhl {
namespace {

using testing::EngineTest;
using testing::FakeFetcher;
using testing::Outcome;
using testing::RecordingSink;

using SchedulerTest = EngineTest;

// The total size a refused download reports, meaning unknown.
constexpr uint64_t kAll = ~uint64_t{0};

// Covers two refusals that take the same path: a GET of zero bytes and a set name nobody
// registered. Both must look to the caller like a download that began and ended with an error.
TEST_F(SchedulerTest, RefusedRequestsReachSinkSlotAndCompletionFromTheDispatcher) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  struct Case {
    const char* name;
    DownloadRequest request;
  } cases[] = {{"zero size", Request("a", 0, 0)}, {"unknown set", Request("a", 0, 10, "nowhere")}};
  // Ids count up from 1 and refused requests use them up, so the accepted request further down
  // gets 3.
  uint64_t expectedId = 1;
  for (auto& c : cases) {
    Corvanta::Lock::RefPtr<RecordingSink> sink(new RecordingSink);
    Outcome outcome;
    Action completion;
    // The error slot passed to Download lives inside the completion, which is then moved in. The
    // engine must therefore keep the completion alive until the slot has been written.
    auto* r = detail::MakeDownloadFn(completion, [&outcome](DownloadError e) {
      outcome.done = true;
      outcome.error = e;
    });
    EXPECT_EQ(impl_->Download(c.request, sink.Get(), r->error, std::move(completion)), expectedId++) << c.name;
    // Init at once, on the caller's thread; the rest waits for the dispatcher.
    EXPECT_EQ(sink->events, std::vector<std::string>{"init"}) << c.name;
    Settle();
    EXPECT_EQ(sink->events, (std::vector<std::string>{"init", "begin 0 0", "end DOWNLOAD_ERR_INVALID_ARGUMENT"}))
        << c.name;
    EXPECT_EQ(sink->resource.id, 0u) << c.name;
    EXPECT_EQ(sink->resource.totalSize, kAll) << c.name;
    EXPECT_TRUE(outcome.done) << c.name;
    EXPECT_EQ(outcome.error, DOWNLOAD_ERR_INVALID_ARGUMENT) << c.name;
  }
  // A refusal must not cost a fetch.
  EXPECT_TRUE(fetcher_->started.empty());

  // A size request of size 0 is fine: it asks for the head only, whatever
  // its offset.
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  // Size 0 with a nonzero offset would be refused as a GET; as a size request it must go through.
  DownloadRequest size = Request("a", 100, 0);
  size.type = DOWNLOAD_REQ_SIZE;
  EXPECT_EQ(Start(size, sink, outcome), 3u);
  ASSERT_EQ(fetcher_->started.size(), 1u);
  EXPECT_EQ(fetcher_->Last().request.type, FETCH_REQ_SIZE);
  // The response alone finishes a size request: End follows with no content, and the total size is
  // the 777 given here.
  ASSERT_TRUE(fetcher_->Respond(fetcher_->Last().id, 777));
  EXPECT_EQ(sink->events, (std::vector<std::string>{"init", "begin 100 0", "end DOWNLOAD_OK"}));
  EXPECT_EQ(sink->resource.totalSize, 777u);
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
}

// Five downloads compete for one host that serves one at a time. The first starts at once in spite
// of its priority of 0, as nothing else is waiting yet, and the other four must then follow by
// priority.
TEST_F(SchedulerTest, PendingDownloadsStartByPriorityHighestFirstEqualOnesInOrder) {
  // Retries wait in the same order as any other download.
  const uint32_t R = DOWNLOAD_FLAG_RETRY;
  // Five flag values, one per download: no retries, a mixture, and all retries. The order has to
  // be the same for each row.
  const uint32_t mixes[][5] = {{0, 0, 0, 0, 0}, {R, R, 0, R, 0}, {R, R, R, R, R}};
  for (const auto& flags : mixes) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<uint32_t>(flags, flags + 5)));
    StandardDownloaderParameters p;
    p.maxFetchesPerHost = 0;  // a host with one running fetch is busy
    MakeEngine(p);
    AddServers("default", {"127.0.0.1"});
    auto file = File(100);
    Corvanta::Lock::RefPtr<RecordingSink> sinks[5];
    Outcome outcomes[5];
    const char* paths[] = {"first", "p1", "p5a", "p5b", "p3"};
    uint32_t priorities[] = {0, 1, 5, 5, 3};
    for (int i = 0; i < 5; ++i)
      Start(Request(paths[i], 0, 100, "default", flags[i], priorities[i]), sinks[i], outcomes[i]);
    // The first download holds the host, so the remaining four wait.
    EXPECT_EQ(impl_->PendingCount(), 4u);
    std::vector<std::string> order;
    while (order.size() < 5) {
      ASSERT_EQ(fetcher_->Running(), 1u);
      FakeFetcher::Started& s = fetcher_->Last();
      order.push_back(s.request.resource.url.Path());
      // Copied because the reference points into the fetcher's record, which may grow when the
      // next download starts.
      uint64_t id = s.id;
      ASSERT_TRUE(fetcher_->Respond(id, 100));
      ASSERT_TRUE(fetcher_->Content(id, file, 0, 100));
      // Frees the host, and Settle lets the next waiting download take it.
      fetcher_->End(id, FETCH_OK);
      Settle();
    }
    // The two of priority 5 keep the order in which they were requested.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "p5a", "p5b", "p3", "p1"}));
    for (auto& o : outcomes) EXPECT_EQ(o.error, DOWNLOAD_OK);
  }
}

// With two hosts a plain download races both, while disabled racing, dynamic content and a retry
// each start a single fetch.
TEST_F(SchedulerTest, HostRacingStartsOnEveryHostUnlessRestricted) {
  MakeEngine();
  AddServers("default", {"127.0.0.1", "127.0.0.2"});
  struct Case {
    uint8_t flags;
    size_t fetches;
  } cases[] = {{0, 2}, {DOWNLOAD_FLAG_DISABLE_HOST_RACING, 1}, {DOWNLOAD_FLAG_DYNAMIC, 1}, {DOWNLOAD_FLAG_RETRY, 1}};
  for (const Case& c : cases) {
    // The record runs on through all cases, so each one looks only at what it added.
    size_t before = fetcher_->started.size();
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    uint64_t id = Start(Request("f", 0, 100, "default", c.flags), sink, outcome);
    ASSERT_EQ(fetcher_->started.size() - before, c.fetches) << int(c.flags);
    // A set drops duplicates, so its size shows that the racing fetches went to different hosts.
    std::set<std::string> hosts;
    for (size_t i = before; i < fetcher_->started.size(); ++i) hosts.insert(HostOf(fetcher_->started[i]));
    EXPECT_EQ(hosts.size(), c.fetches) << int(c.flags);
    // Ends the case's fetches, so the hosts are free for the next one.
    impl_->Cancel(id);
    Settle();
    EXPECT_EQ(outcome.error, DOWNLOAD_CANCELED);
  }
}

// Disabled racing limits a single start to one host, but a soft start time-out still brings in the
// second. Dynamic content has no soft stage and goes from waiting to cancelled.
TEST_F(SchedulerTest, StartTimeoutsRaceAnotherHostThenCancel) {
  struct Case {
    uint8_t flags;
    bool racesAtSoft;
  } cases[] = {{DOWNLOAD_FLAG_DISABLE_HOST_RACING, true}, {DOWNLOAD_FLAG_DYNAMIC, false}};
  for (const Case& c : cases) {
    MakeEngine();
    AddServers("default", {"127.0.0.1", "127.0.0.2"});
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    Start(Request("f", 0, 100, "default", c.flags), sink, outcome);
    ASSERT_EQ(fetcher_->started.size(), 1u);
    uint64_t first = fetcher_->Last().id;
    // Marks the fetch as sent. The start time-outs count from here, and a fetch that is not sent
    // is not judged.
    fetcher_->Issue(first);
    Tick(5 * kSecond);  // exactly the soft time-out: not beyond it
    EXPECT_EQ(fetcher_->started.size(), 1u);
    // 5.001 s after sending, just past the soft limit of 5 s.
    Tick(kMs);
    EXPECT_EQ(fetcher_->started.size(), c.racesAtSoft ? 2u : 1u) << int(c.flags);
    if (c.racesAtSoft) {
      EXPECT_NE(HostOf(fetcher_->started[1]), HostOf(fetcher_->started[0]));
    }
    Tick(5 * kSecond);  // a soft time-out asks for one more fetch only once
    EXPECT_EQ(fetcher_->started.size(), c.racesAtSoft ? 2u : 1u);
    EXPECT_TRUE(fetcher_->cancels.empty());
    Tick(5 * kSecond);  // 15 s and a little: the hard time-out
    // Only the first fetch is cancelled at 15.001 s. In the racing case the second one was not
    // marked as sent, so its clock has not started.
    EXPECT_EQ(fetcher_->cancels, std::vector<uint64_t>{first}) << int(c.flags);
    EXPECT_FALSE(outcome.done);
    // The engine goes before the next case builds its own.
    impl_.reset();
  }
}

// Three fetches deliver the same first 1000 bytes and then fall silent. The test follows them
// through the soft limit of 3 s, where the fourth host joins, to the hard limit of 30 s, where
// they are cancelled while the newcomer finishes the file.
TEST_F(SchedulerTest, DeliveryTimeoutsRaceUnlessAnotherFetchDeliversThenCancel) {
  MakeEngine();
  AddServers("default", {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"});
  auto file = File(100000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 100000), sink, outcome);
  ASSERT_EQ(fetcher_->started.size(), 3u);  // three untested hosts at most
  std::vector<uint64_t> first;
  for (auto& s : fetcher_->started) {
    first.push_back(s.id);
    ASSERT_TRUE(fetcher_->Respond(s.id, 100000));
    ASSERT_TRUE(fetcher_->Content(s.id, file, 0, 1000));
  }

  // All go quiet: the soft delivery time-out asks for the last host.
  Tick(3 * kSecond);
  // At exactly 3 s the limit is reached but not passed.
  EXPECT_EQ(fetcher_->started.size(), 3u);
  Tick(kMs);
  ASSERT_EQ(fetcher_->started.size(), 4u);
  uint64_t racer = fetcher_->Last().id;
  // The new fetch continues after the delivered bytes instead of starting over.
  EXPECT_EQ(fetcher_->Last().request.resource.offset, 1000u);
  ASSERT_TRUE(fetcher_->Respond(racer, 100000));

  // The racer delivers; the quiet ones reach the hard time-out.
  Tick(20 * kSecond);
  // Resets the newcomer's idle time, so that it outlives the three quiet fetches.
  ASSERT_TRUE(fetcher_->Content(racer, file, 1000, 1000));
  Tick(6 * kSecond);  // 29 s of quiet
  EXPECT_TRUE(fetcher_->cancels.empty());
  ASSERT_TRUE(fetcher_->Content(racer, file, 2000, 1000));
  // The quiet fetches are now at 32.001 s, beyond 30 s, while the newcomer has been idle for 3 s
  // only.
  Tick(3 * kSecond);
  EXPECT_EQ(fetcher_->cancels, first);
  // No replacements are started for the cancelled fetches, as the newcomer is delivering.
  EXPECT_EQ(fetcher_->started.size(), 4u);

  ASSERT_TRUE(fetcher_->Content(racer, file, 3000, 97000));
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
  // The overlapping deliveries at the beginning must reach the sink once, with neither a gap nor a
  // repeat.
  EXPECT_TRUE(sink->bytes == file);
  EXPECT_FALSE(sink->gapOrOverlap);
}

// Three rejected fetches come first and five server errors after them. The default limit of 5
// attempts must be used up by the errors alone.
TEST_F(SchedulerTest, AttemptsEndTheDownloadButLostRacesAndCancellationsDoNotCount) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 100), sink, outcome);
  // Refused (lost) fetches and cancellations by the download are free.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(fetcher_->Running(), 1u);
    fetcher_->End(fetcher_->Last().id, FETCH_ERR_REJECTED);
    // Lets the engine start the replacement for the fetch that just ended.
    Settle();
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(fetcher_->Running(), 1u) << i;
    EXPECT_FALSE(outcome.done);
    fetcher_->End(fetcher_->Last().id, FETCH_ERR_SERVER);
    Settle();
  }
  // Three free fetches plus five that count.
  EXPECT_EQ(fetcher_->started.size(), 8u);
  EXPECT_EQ(fetcher_->Running(), 0u);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.error, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_EQ(sink->events.back(), "end DOWNLOAD_ERR_NOT_AVAILABLE");
}

// Alternates between the two kinds of hard time-out on a single host, so no race can add fetches,
// and expects the fifth cancellation to end the download.
TEST_F(SchedulerTest, FetchesCancelledForHardTimeoutsUseUpAttempts) {
  MakeEngine();
  auto set = AddServers("default", {"127.0.0.1"});
  auto file = File(1000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 1000), sink, outcome);
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_EQ(fetcher_->Running(), 1u) << attempt;
    uint64_t id = fetcher_->Last().id;
    // Attempts 0, 2 and 4 get no response and pass the hard start limit at 15.001 s; attempts 1
    // and 3 go quiet after 10 bytes and pass the hard delivery limit at 30.001 s.
    if (attempt % 2 == 0) {
      fetcher_->Issue(id);
      Tick(5 * kSecond + kMs);  // no response: soft, then hard
      Tick(10 * kSecond);
    } else {
      ASSERT_TRUE(fetcher_->Respond(id, 1000));
      ASSERT_TRUE(fetcher_->Content(id, file, 0, 10));
      Tick(3 * kSecond + kMs);  // no more data: soft, then hard
      Tick(27 * kSecond);
    }
    ASSERT_FALSE(fetcher_->cancels.empty());
    ASSERT_EQ(fetcher_->cancels.back(), id);
    Settle();  // the cancellation's End
    if (attempt == 0) {
      // The first time-out costs the host the same as a network error: the 5 s base times the
      // default multiplier of 1.
      EXPECT_EQ(HostRecord(*set, 0).backoff.until - now_, 5 * kSecond);
    }
  }
  EXPECT_EQ(outcome.error, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_EQ(fetcher_->started.size(), 5u);
}

// Each error blocks the host for the 5 s base times its multiplier, so a server error with 10
// gives 50 s and a protocol error with 2 gives 10 s. Not found and access denied also exclude the
// host for this path, and the last two errors leave it unpunished.
TEST_F(SchedulerTest, FetchErrorsPenaliseTheHost) {
  struct Case {
    FetchError error;
    Duration blocked;  // first penalty: 5 s times the multiplier
    bool excluded;
  } cases[] = {
      {FETCH_ERR_SERVER, 50 * kSecond, false},   {FETCH_ERR_PROTOCOL, 10 * kSecond, false},
      {FETCH_ERR_NOT_FOUND, 25 * kSecond, true}, {FETCH_ERR_ACCESS_DENIED, 25 * kSecond, true},
      {FETCH_ERR_NETWORK, 5 * kSecond, false},   {FETCH_ERR_NAME, 5 * kSecond, false},
      {FETCH_ERR_TOO_MANY_REQUESTS, 0, false},   {FETCH_ERR_REJECTED, 0, false},
  };
  for (const Case& c : cases) {
    MakeEngine();
    auto set = AddServers("default", {"127.0.0.1"});
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    Start(Request("f", 0, 100), sink, outcome);
    // The checks follow without Settle, so the penalty has to be applied within End itself.
    fetcher_->End(fetcher_->Last().id, c.error);
    detail::DlHostInfo& host = HostRecord(*set, 0);
    // With a count of 0 no backoff is running, and the case is compared as 0 rather than through
    // the until time.
    EXPECT_EQ(host.backoff.count != 0 ? host.backoff.until - now_ : 0, c.blocked) << FetchErrorToString(c.error);
    ASSERT_EQ(host.exclusions.size(), c.excluded ? 1u : 0u) << FetchErrorToString(c.error);
    if (c.excluded) {
      EXPECT_EQ(host.exclusions.front().expiry, now_ + 10 * kSecond);
      // Asks about a range far outside the failed one, since the exclusion must hold for the whole
      // file.
      EXPECT_TRUE(host.exclusions.front().Overlaps(Request("f", 123456, 1)));
    }
    // Each case has a fresh engine, so its only download has id 1.
    impl_->Cancel(1);
    Settle();
    impl_.reset();
  }
}

// Mixes active and pending downloads of two sets, cancels single ones by id and then a whole set,
// and checks that the other set's active download is left alone.
TEST_F(SchedulerTest, CancelOneOrASet) {
  StandardDownloaderParameters p;
  // One running fetch makes a host busy, so each set has one active download and the rest wait.
  p.maxFetchesPerHost = 0;
  MakeEngine(p);
  AddServers("a", {"127.0.0.1"});
  AddServers("b", {"127.0.0.2"});
  Corvanta::Lock::RefPtr<RecordingSink> sinks[5];
  Outcome outcomes[5];
  uint64_t ids[5];
  const char* sets[] = {"a", "a", "b", "b", "a"};
  for (int i = 0; i < 5; ++i) ids[i] = Start(Request("f", 0, 100, sets[i]), sinks[i], outcomes[i]);
  // a: one active, two pending; b: one active, one pending.
  EXPECT_EQ(impl_->ActiveCount(), 2u);
  EXPECT_EQ(impl_->PendingCount(), 3u);

  impl_->Cancel(ids[0]);  // active, with a fetch
  impl_->Cancel(ids[3]);  // pending
  impl_->Cancel(999);     // unknown
  Settle();
  EXPECT_EQ(outcomes[0].error, DOWNLOAD_CANCELED);
  // A download cancelled before any response still gets its Begin, so a sink sees the same
  // sequence in any case.
  EXPECT_EQ(sinks[0]->events, (std::vector<std::string>{"init", "begin 0 0", "end DOWNLOAD_CANCELED"}));
  EXPECT_EQ(outcomes[3].error, DOWNLOAD_CANCELED);
  EXPECT_EQ(sinks[3]->events, (std::vector<std::string>{"init", "begin 0 0", "end DOWNLOAD_CANCELED"}));
  // Of the two downloads cancelled, just the active one had a fetch to stop.
  EXPECT_EQ(fetcher_->cancels.size(), 1u);

  impl_->Cancel(ids[0]);  // already ended: nothing
  impl_->CancelSet("a");
  Settle();
  EXPECT_EQ(outcomes[1].error, DOWNLOAD_CANCELED);
  EXPECT_EQ(outcomes[4].error, DOWNLOAD_CANCELED);
  EXPECT_FALSE(outcomes[2].done);
  EXPECT_EQ(sinks[0]->events.size(), 3u);  // End exactly once
  // The third download, in set b, is the one left.
  EXPECT_EQ(impl_->ActiveCount() + impl_->PendingCount(), 1u);
}

// Starts one active and one pending download, then checks that both end as cancelled and that the
// second fetcher is not asked before the first has finished.
TEST_F(SchedulerTest, ShutdownCancelsEverythingThenStopsTheFetchersOneAfterTheOther) {
  StandardDownloaderParameters p;
  p.maxFetchesPerHost = 0;
  MakeEngine(p);
  // Shares the log with the first fetcher, so that the order of events between the two can be
  // seen.
  auto second = std::make_shared<FakeFetcher>(*network_, &shutdownLog_, "https");
  impl_->AddFetcher("https", second);
  AddServers("default", {"127.0.0.1"});
  Corvanta::Lock::RefPtr<RecordingSink> sinks[2];
  Outcome outcomes[2];
  Start(Request("f", 0, 100), sinks[0], outcomes[0]);
  Start(Request("g", 0, 100), sinks[1], outcomes[1]);
  EXPECT_EQ(impl_->PendingCount(), 1u);
  bool done = false;
  ASSERT_TRUE(impl_->Shutdown(MakeAction([&] {
    shutdownLog_.push_back("completion");
    done = true;
  })));
  // Shutdown takes several steps through the dispatcher, so the test runs until the completion has
  // come.
  ASSERT_TRUE(testing::RunUntil(*network_, [&] { return done; }));
  EXPECT_EQ(outcomes[0].error, DOWNLOAD_CANCELED);
  EXPECT_EQ(outcomes[1].error, DOWNLOAD_CANCELED);
  EXPECT_EQ(shutdownLog_,
            (std::vector<std::string>{"http asked", "http done", "https asked", "https done", "completion"}));
  // The registry is emptied by the shutdown, so no later request can find a fetcher.
  EXPECT_EQ(impl_->GetFetcher("http"), nullptr);
  EXPECT_EQ(impl_->ActiveCount() + impl_->PendingCount(), 0u);
}

// Has one regular and one fallback server in the same set and checks which of them each kind of
// request reaches.
TEST_F(SchedulerTest, TierTwoPathsUseTheNoCacheFormAndTheFallbackServers) {
  MakeEngine();
  AddServers("default", {"127.0.0.1"});
  AddServers("default", {"127.0.0.2"}, true);
  struct Step {
    bool tierTwo;
    uint8_t flags;
    const char* host;
    uint32_t fetchFlags;
  } steps[] = {
      {false, 0, "127.0.0.1:80", 0},
      {false, DOWNLOAD_FLAG_RETRY, "127.0.0.1:80", FETCH_FLAG_NO_CACHE},
      {true, 0, "127.0.0.2:80", FETCH_FLAG_NO_CACHE | 4},
  };
  // The order of the steps matters: once tier two is enabled for the path it stays so, and the
  // plain cases have to come first.
  for (const Step& step : steps) {
    if (step.tierTwo) {
      std::string path = "f";
      impl_->EnableTierTwoNoCache(path);
    }
    size_t before = fetcher_->started.size();
    Corvanta::Lock::RefPtr<RecordingSink> sink;
    Outcome outcome;
    uint64_t id = Start(Request("f", 0, 100, "default", step.flags), sink, outcome);
    // One fetch even with two servers in the set: regular and fallback hosts do not race each
    // other.
    ASSERT_EQ(fetcher_->started.size(), before + 1);
    EXPECT_EQ(HostOf(fetcher_->Last()), step.host);
    EXPECT_EQ(fetcher_->Last().request.flags, step.fetchFlags);
    impl_->Cancel(id);
    Settle();
  }
}

// Shows both effects of a limit: a fetch cut to one interval's worth of bytes, and a download held
// back while the measured rate is too high.
TEST_F(SchedulerTest, TheSetsThroughputLimitCapsFetchesOrHoldsThemBack) {
  MakeEngine({}, kSecond);
  auto set = AddServers("default", {"127.0.0.1"});
  set->SetThroughputLimit(50000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  uint64_t id = Start(Request("f", 0, 200000), sink, outcome);
  ASSERT_EQ(fetcher_->started.size(), 1u);
  EXPECT_EQ(fetcher_->Last().request.resource.size, 50000u);  // one second's worth
  impl_->Cancel(id);
  Settle();

  // Feeds 200000 bytes and then closes a one-second interval, which lifts the set's rate above the
  // limit of 50000.
  set->Feed(200000, now_);
  set->Feed(0, now_ + kSecond);
  ASSERT_GT(set->CurrentRate(), 50000);
  Corvanta::Lock::RefPtr<RecordingSink> held;
  Outcome heldOutcome;
  Start(Request("g", 0, 200000), held, heldOutcome);
  EXPECT_EQ(fetcher_->started.size(), 1u);
  // Over the limit no host is handed out, so the download waits although the host is free.
  EXPECT_EQ(impl_->PendingCount(), 1u);
  set->ClearThroughputLimit();
  // With nothing active, the tick itself starts the waiting download, now with its full size.
  Tick(kSecond);
  EXPECT_EQ(fetcher_->started.size(), 2u);
  EXPECT_EQ(fetcher_->Last().request.resource.size, 200000u);
}

// One download goes quiet on a single host. The listener must hear of it once the stall has lasted
// 5 s, again on later ticks, and once when data flows again.
TEST_F(SchedulerTest, StalledDownloadsAreReportedOnTicksUntilOneDelivers) {
  struct Listener : DownloadListener {
    std::vector<std::string> events;
    void ServerFailed(const DownloadServerInfo&, DownloadError) override {}
    void ServersReady(const DownloadServersReady&) override {}
    void Stalled(const Duration& d) override {
      events.push_back("stalled " + std::to_string(d / kNanosecondsPerSecond));
    }
    void Resumed() override { events.push_back("resumed"); }
  };
  MakeEngine();
  auto listener = std::make_shared<Listener>();
  impl_->AddListener(listener);
  AddServers("default", {"127.0.0.1"});  // nobody to race: the download waits
  auto file = File(10000);
  Corvanta::Lock::RefPtr<RecordingSink> sink;
  Outcome outcome;
  Start(Request("f", 0, 10000), sink, outcome);
  uint64_t id = fetcher_->Last().id;
  ASSERT_TRUE(fetcher_->Respond(id, 10000));
  ASSERT_TRUE(fetcher_->Content(id, file, 0, 1000));
  // Quiet beyond the soft delivery time-out from the fourth tick on; the
  // notices begin the stall time later and come on every tick.
  for (int i = 0; i < 10; ++i) Tick(kSecond);
  EXPECT_EQ(listener->events, (std::vector<std::string>{"stalled 5", "stalled 6"}));
  ASSERT_TRUE(fetcher_->Content(id, file, 1000, 1000));
  Tick(kSecond);
  // A second good tick must not repeat the resumed notice.
  Tick(kSecond);
  EXPECT_EQ(listener->events, (std::vector<std::string>{"stalled 5", "stalled 6", "resumed"}));
  ASSERT_TRUE(fetcher_->Content(id, file, 2000, 8000));
  EXPECT_EQ(outcome.error, DOWNLOAD_OK);
}

// Four threads request 25 downloads each while the test's own thread runs the dispatcher. Each
// download reads its own 512-byte piece of the file, so a mix-up between them would show in the
// bytes.
TEST_F(SchedulerTest, DownloadsMayBeAskedForFromAnyThread) {
  MakeEngine();
  AddServers("default", {"127.0.0.1", "127.0.0.2"});
  auto file = File(64 * 1024);
  // Makes the fake fetcher answer by itself from this file, since the test cannot step through a
  // hundred downloads by hand.
  fetcher_->instantFile = &file;
  constexpr int kThreads = 4, kEach = 25;
  struct Slot {
    Corvanta::Lock::RefPtr<RecordingSink> sink{new RecordingSink};
    Outcome outcome;
    uint64_t id = 0;
  };
  // Sized in full before the threads start, as they keep references to their slots and a growing
  // vector would move them.
  std::vector<Slot> slots(kThreads * kEach);
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Slot& slot = slots[t * kEach + i];
        DownloadRequest r = Request("f", static_cast<uint64_t>(t * kEach + i) * 512, 512);
        Action completion;
        auto* fn = detail::MakeDownloadFn(completion, [&slot, &completed](DownloadError e) {
          slot.outcome.done = true;
          slot.outcome.error = e;
          ++completed;
        });
        slot.id = impl_->Download(r, slot.sink.Get(), fn->error, std::move(completion));
        DownloadStatistics statistics;
        // Reads the statistics alongside the requests, to exercise both from several threads at
        // once.
        impl_->GetStatistics(statistics);
      }
    });
  bool ok = testing::RunUntil(
      *network_, [&] { return completed == kThreads * kEach; }, 60 * kSecond);
  // Joined before the assertion, because leaving the test with a joinable thread would terminate
  // the program.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(ok);
  std::set<uint64_t> ids;
  for (size_t i = 0; i < slots.size(); ++i) {
    ids.insert(slots[i].id);
    EXPECT_EQ(slots[i].outcome.error, DOWNLOAD_OK);
    EXPECT_TRUE(slots[i].sink->bytes == std::vector<uint8_t>(file.begin() + i * 512, file.begin() + (i + 1) * 512));
  }
  // All ids differ, the smallest is 1 and the largest is the number of downloads, so none was
  // skipped or given twice.
  EXPECT_EQ(ids.size(), slots.size());
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), slots.size());
}

}  // namespace
}  // namespace qhl
