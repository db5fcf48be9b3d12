// The fetcher's scheduler over scripted connections: how many connections it
// opens and for whom, when it drops idle ones, and how failed or late
// connection attempts end the waiting fetches.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/testsupport/ScriptedFetcherFixture.h"

namespace qhl {
namespace {

using qhl::testing::RunUntil;

class FetcherScheduler : public qhl::testing::ScriptedFetcherFixture {
 protected:
  static size_t CountLines(const crv::log::testing::CapturingSink& log, const std::string& part) {
    size_t n = 0;
    for (const auto& text : log.Texts()) n += text.find(part) != std::string::npos;
    return n;
  }
  // A new fetcher with these connection limits.
  void RestartWithLimits(uint32_t connecting, uint32_t perHost, uint32_t all) {
    Restart();
    MakeFetcher([&](HTTPFetcher::Parameters& p) {
      p.maxConnectingPerHost = connecting;
      p.maxConnectionsPerHost = perHost;
      p.maxConnections = all;
    });
  }
  // Asks for `connections` connections to the port, for the fetches to come.
  Started& StartConnect(uint32_t port, uint32_t connections) {
    Started& s = started_.emplace_back();
    FetchRequest request;
    request.type = FETCH_REQ_CONNECT;
    request.connections = connections;
    request.resource.url = URL::FromString("http://origin.test/");
    request.resource.address = qhl::testing::Loopback4(port);
    s.id = fetcher_->Fetch(request, &s.sink, s.result, MakeAction([&s] { s.done = true; }));
    return s;
  }
};

TEST_F(FetcherScheduler, OpensOneConnectionPerRunUpToTheHostLimit) {
  struct Case {
    uint32_t flags;
    size_t limit;
  } cases[] = {{0, 2}, {FETCH_FLAG_PROXY, 10}};
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([](HTTPFetcher::Parameters& p) {
      p.maxConnectionsPerHost = 2;
      p.maxConnections = 10;
    });
    net_->holdConnects = true;
    size_t previous = 0;
    for (int round = 0; round < 14; ++round) {
      // Bodies of unknown length keep each connection to one request; every
      // new fetch runs the scheduler once.
      Start(8000, 0, UINT64_MAX, 0, c.flags);
      net_->Drain();
      EXPECT_LE(net_->connections.size(), previous + 1) << "round " << round;
      previous = net_->connections.size();
      net_->FinishConnects();
      net_->Drain();
    }
    EXPECT_EQ(net_->connections.size(), c.limit) << c.flags;
    for (auto& connection : net_->connections) EXPECT_EQ(CountHeads(connection->Sent()), 1u);
  }
}

TEST_F(FetcherScheduler, AConnectionTakingTheOnlyQueuedWorkOfItsHostStillLetsTheNextOneOpen) {
  // Fetches queued together behind one connecting connection: once it takes
  // the first, the rest must open their own at once, not after an answer.
  MakeFetcher([](HTTPFetcher::Parameters& p) {
    p.maxConnectionsPerHost = 4;
    p.maxConnections = 16;
  });
  net_->holdConnects = true;
  for (int i = 0; i < 4; ++i) Start(8000, i * 10000, 10000);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 1u);
  for (size_t open = 2; open <= 4; ++open) {
    net_->FinishConnects();
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), open) << "no answer has arrived yet";
  }
  net_->FinishConnects();
  net_->Drain();
  for (auto& connection : net_->connections) EXPECT_EQ(CountHeads(connection->Sent()), 1u);
  EXPECT_TRUE(ServeUntilDone());
  for (const auto& s : started_) EXPECT_EQ(s.result, FETCH_OK);
}

TEST_F(FetcherScheduler, AHostOpensAtOnceTheConnectionsItsQueuedFetchesNeed) {
  struct Case {
    const char* name;
    uint32_t connecting, perHost, all;
    int queuedOnFirst, queuedOnSecond;
    size_t opened[2];  // by the first run, for 8001 and 8002
  } cases[] = {
      {"one connecting at a time", 1, 4, 16, 7, 0, {1, 0}},   {"one per queued fetch", 4, 4, 16, 2, 0, {2, 0}},
      {"up to the connecting limit", 4, 8, 16, 7, 0, {4, 0}}, {"up to the host limit", 8, 3, 16, 7, 0, {3, 0}},
      {"up to the overall limit", 4, 4, 2, 7, 0, {2, 0}},     {"the overall limit shared", 4, 4, 4, 7, 7, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartWithLimits(c.connecting, c.perHost, c.all);
    net_->holdConnects = true;
    // All queued before the first scheduler run; too large to pipeline.
    for (int i = 0; i < c.queuedOnFirst; ++i) Start(8001, i * 10000, 10000);
    for (int i = 0; i < c.queuedOnSecond; ++i) Start(8002, i * 10000, 10000);
    net_->Drain();
    size_t opened[2] = {0, 0};
    for (auto& connection : net_->connections) ++opened[connection->RemoteAddress().port - 8001];
    EXPECT_EQ(opened[0], c.opened[0]);
    EXPECT_EQ(opened[1], c.opened[1]);
    net_->holdConnects = false;
    net_->FinishConnects();
    net_->Drain();
    for (size_t i = 0; i < c.opened[0] + c.opened[1]; ++i)
      EXPECT_EQ(CountHeads(net_->connections[i]->Sent()), 1u) << "each new connection takes a fetch of its own";
    ASSERT_TRUE(ServeUntilDone());
    for (const auto& s : started_) EXPECT_EQ(s.result, FETCH_OK);
  }
}

TEST_F(FetcherScheduler, AConnectFetchOpensWhatTheFetchesToComeWillFindOpen) {
  struct Case {
    const char* name;
    uint32_t connecting, perHost, all;
    int openFirst;               // fetches served on 8001 before, leaving their connections idle
    std::vector<uint32_t> asks;  // connect fetches for 8001, then one for 8002 when `second`
    bool second;
    size_t opened[2];  // connections to 8001 and 8002 once every connect ended
  } cases[] = {
      {"all at once", 4, 4, 16, 0, {4}, false, {4, 0}},
      {"one per round", 1, 4, 16, 0, {4}, false, {4, 0}},
      {"within the host limit", 4, 3, 16, 0, {8}, false, {3, 0}},
      {"what the host lacks", 4, 8, 16, 1, {4}, false, {4, 0}},
      {"asked twice, not added up", 4, 4, 16, 0, {3, 3}, false, {3, 0}},
      {"within the overall limit", 4, 4, 6, 0, {4}, true, {4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartWithLimits(c.connecting, c.perHost, c.all);
    for (int i = 0; i < c.openFirst; ++i) Start(8001, 0, 10);
    ASSERT_TRUE(ServeUntilDone());
    std::vector<Started*> asks;
    for (uint32_t n : c.asks) asks.push_back(&StartConnect(8001, n));
    if (c.second) asks.push_back(&StartConnect(8002, 4));
    for (int round = 0; round < 20; ++round) {
      net_->FinishConnects();
      net_->Drain();
    }
    size_t opened[2] = {0, 0};
    for (auto& connection : net_->connections) {
      EXPECT_FALSE(connection->Closed());
      ++opened[connection->RemoteAddress().port - 8001];
    }
    EXPECT_EQ(opened[0], c.opened[0]);
    EXPECT_EQ(opened[1], c.opened[1]);
    for (const Started* ask : asks) {
      EXPECT_TRUE(ask->done);
      EXPECT_EQ(ask->result, FETCH_OK);
      EXPECT_EQ(ask->sink.ends, 1);
    }
    std::vector<size_t> heads;
    size_t sent = 0;
    for (auto& connection : net_->connections) sent += heads.emplace_back(CountHeads(connection->Sent()));
    EXPECT_EQ(sent, static_cast<size_t>(c.openFirst)) << "a connect fetch sends nothing";
    // The fetches that come next take the open connections, one each.
    for (size_t i = 0; i < c.opened[0]; ++i) Start(8001, 20000 + i * 10000, 10000);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), heads.size());
    for (size_t i = 0; i < heads.size(); ++i) {
      const size_t taken = net_->connections[i]->RemoteAddress().port == 8001 ? 1 : 0;
      EXPECT_EQ(CountHeads(net_->connections[i]->Sent()), heads[i] + taken) << "connection " << i;
    }
    ASSERT_TRUE(ServeUntilDone());
  }
}

TEST_F(FetcherScheduler, AConnectFetchToAHostThatRefusesCostsItsFetchesNoAttempt) {
  MakeFetcher([](HTTPFetcher::Parameters& p) {
    p.maxConnectingPerHost = 4;
    p.maxConnectionsPerHost = 4;
    p.maxConnectAttempts = 2;
  });
  net_->connectResult = NET_ERR_CONNECTION_REFUSED;
  Started& ask = StartConnect(8000, 4);
  for (int round = 0; round < 20; ++round) net_->Drain();
  EXPECT_EQ(ask.result, FETCH_OK);
  // One round of connects, not tried again for nobody.
  EXPECT_EQ(net_->connections.size(), 4u);
  Started& s = Start(8000, 0, 10);
  ASSERT_TRUE(RunUntil(*net_, [&] { return s.done; }));
  EXPECT_EQ(s.result, FETCH_ERR_NETWORK);
  EXPECT_EQ(net_->connections.size(), 6u) << "the fetch had its own two attempts";
}

// A host that does not answer, met with several connects at once, is tried
// as often and fails its fetches the same way as one met with a connect at a
// time: each round of connects is one attempt, and once a connect failed the
// host gets one at a time again.
TEST_F(FetcherScheduler, AHostThatDoesNotAnswerCountsOneAttemptPerRoundOfConnects) {
  struct Case {
    const char* name;
    bool silent;  // connects hang until the time-out; else they are refused
    uint32_t connecting;
    FetchError fetch;
    size_t connects;
  } cases[] = {
      {"refused, one at a time", false, 1, FETCH_ERR_NETWORK, 2},
      {"refused, four at once", false, 4, FETCH_ERR_NETWORK, 5},
      {"silent, one at a time", true, 1, FETCH_CANCELED, 2},
      {"silent, four at once", true, 4, FETCH_CANCELED, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeFetcher([&](HTTPFetcher::Parameters& p) {
      p.maxConnectingPerHost = c.connecting;
      p.maxConnectionsPerHost = 4;
      p.maxConnections = 16;
      p.connectTimeout = 100 * kNanosecondsPerMillisecond;
      p.updateInterval = 20 * kNanosecondsPerMillisecond;
      p.maxConnectAttempts = 2;
    });
    net_->holdConnects = c.silent;
    net_->connectResult = NET_ERR_CONNECTION_REFUSED;
    crv::log::testing::CapturingSink log;
    for (int i = 0; i < 7; ++i) Start(8000, i * 10000, 10000);
    size_t mostConnecting = 0;
    ASSERT_TRUE(RunUntil(*net_, [&] {
      size_t connecting = 0;
      for (auto& connection : net_->connections) connecting += !connection->Closed() && connection->ConnectHeld();
      mostConnecting = std::max(mostConnecting, connecting);
      return AllDone();
    }));
    for (const auto& s : started_) {
      EXPECT_EQ(s.result, c.fetch);
      EXPECT_EQ(s.sink.ends, 1);
    }
    EXPECT_EQ(net_->connections.size(), c.connects);
    if (c.silent) {
      // The first round's connects all waited out one time-out together.
      EXPECT_EQ(mostConnecting, c.connecting);
      EXPECT_EQ(CountLines(log, "HTTP: connection timeout for '127.0.0.1:8000'"), c.connects);
    }
  }
}

TEST_F(FetcherScheduler, TheBusiestHostGetsTheLastFreeConnection) {
  struct Case {
    int queuedOnFirst, queuedOnSecond;
    uint32_t winner;
  } cases[] = {{3, 5, 8002}, {4, 4, 8001}, {5, 3, 8001}};
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([](HTTPFetcher::Parameters& p) { p.maxConnections = 1; });
    net_->holdConnects = true;
    // All dispatched before the first scheduler run.
    for (int i = 0; i < c.queuedOnFirst; ++i) Start(8001, i * 10, 10);
    for (int i = 0; i < c.queuedOnSecond; ++i) Start(8002, i * 10, 10);
    net_->Drain();
    ASSERT_EQ(net_->connections.size(), 1u);
    EXPECT_EQ(net_->connections[0]->RemoteAddress().port, c.winner) << c.queuedOnFirst << "/" << c.queuedOnSecond;
  }
}

TEST_F(FetcherScheduler, OnlyHostsWithNothingQueuedCountAgainstTheConnectionLimit) {
  MakeFetcher([](HTTPFetcher::Parameters& p) {
    p.maxConnections = 2;
    p.maxConnectionsPerHost = 1;
  });
  // 8001: one connection busy with a body of unknown length, one fetch still queued behind it.
  Start(8001, 0, UINT64_MAX);
  net_->Drain();
  Start(8001, 0, 10);
  net_->Drain();
  // 8002: its one fetch is on its connection, nothing queued.
  Start(8002, 0, UINT64_MAX);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 2u);
  // Only 8002's connection is counted: 8001 is bounded by its own limit, so 8003 still gets one.
  Start(8003, 0, 10);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 3u);
  EXPECT_EQ(net_->connections[2]->RemoteAddress().port, 8003);
  // Now two idle-queue hosts hold a connection each: the limit is reached.
  Start(8004, 0, 10);
  net_->Drain();
  EXPECT_EQ(net_->connections.size(), 3u);
}

TEST_F(FetcherScheduler, APriorityFetchOpensAConnectionBeyondTheLimits) {
  MakeFetcher([](HTTPFetcher::Parameters& p) {
    p.maxConnections = 1;
    p.maxConnectionsPerHost = 1;
  });
  crv::log::testing::CapturingSink log;
  Start(8000, 0, UINT64_MAX);
  net_->Drain();
  ASSERT_EQ(net_->connections.size(), 1u);
  ASSERT_EQ(CountHeads(net_->connections[0]->Sent()), 1u);
  Start(8000, 0, 10);
  net_->Drain();
  EXPECT_EQ(net_->connections.size(), 1u) << "an ordinary fetch waits for the busy connection";
  Start(8000, 10, 10, 1);
  net_->Drain();
  EXPECT_EQ(net_->connections.size(), 2u);
  EXPECT_EQ(CountLines(log, "HTTP: scheduler: new connection for host 127.0.0.1:8000 (priority)"), 1u);
  // Both waiting fetches travel on the new connection, in their order.
  EXPECT_EQ(CountHeads(net_->connections[1]->Sent()), 2u);
  EXPECT_TRUE(ServeUntilDone());
  for (const auto& s : started_) EXPECT_EQ(s.result, FETCH_OK);
}

TEST_F(FetcherScheduler, IdleConnectionsPastTheReuseTimeoutAreDropped) {
  struct Case {
    Duration reuseTimeout, pause;
    size_t connections;
  } cases[] = {
      {10 * kNanosecondsPerSecond, 0, 1},
      {20 * kNanosecondsPerMillisecond, 300 * kNanosecondsPerMillisecond, 2},
  };
  for (const auto& c : cases) {
    Restart();
    MakeFetcher([&](HTTPFetcher::Parameters& p) { p.reuseTimeout = c.reuseTimeout; });
    crv::log::testing::CapturingSink log;
    Start(8000, 0, 10);
    ASSERT_TRUE(ServeUntilDone());
    if (c.pause)
      RunUntil(
          *net_, [] { return false; }, c.pause);
    Start(8000, 10, 10);
    ASSERT_TRUE(ServeUntilDone());
    EXPECT_EQ(net_->connections.size(), c.connections);
    bool dropped = c.connections == 2;
    EXPECT_EQ(net_->connections[0]->Closed(), dropped);
    EXPECT_EQ(CountLines(log, "(reuse timeout, idle for "), dropped ? 1u : 0u);
    for (const auto& s : started_) EXPECT_EQ(s.result, FETCH_OK);
  }
}

TEST_F(FetcherScheduler, LateConnectsAreClosedAndTheLastAttemptEndsTheQueue) {
  MakeFetcher([](HTTPFetcher::Parameters& p) {
    p.connectTimeout = 100 * kNanosecondsPerMillisecond;
    p.updateInterval = 20 * kNanosecondsPerMillisecond;
    p.maxConnectAttempts = 2;
  });
  net_->holdConnects = true;
  crv::log::testing::CapturingSink log;
  Started& waiting = Start(8000, 0, 10);
  ASSERT_TRUE(RunUntil(*net_, [&] { return net_->connections.size() == 2 || waiting.done; }));
  EXPECT_TRUE(net_->connections[0]->Closed());
  EXPECT_FALSE(waiting.done) << "one late attempt leaves the fetch queued";
  ASSERT_TRUE(RunUntil(*net_, [&] { return waiting.done; }));
  EXPECT_EQ(waiting.result, FETCH_CANCELED);
  EXPECT_EQ(waiting.sink.ends, 1);
  EXPECT_EQ(net_->connections.size(), 2u);
  EXPECT_EQ(CountLines(log, "HTTP: connection timeout for '127.0.0.1:8000'"), 2u);
}

TEST_F(FetcherScheduler, FailedConnectsEndTheQueueWithTheMappedError) {
  struct Case {
    NetworkError connect;
    FetchError fetch;
    size_t attempts;  // connections tried before the queue fails
  } cases[] = {
      // maxConnectAttempts (2) attempts, then the queue fails...
      {NET_ERR_CONNECTION_REFUSED, FETCH_ERR_NETWORK, 2},
      {NET_ERR_CONNECTION_TIMED_OUT, FETCH_ERR_NETWORK, 2},
      {NET_ERR_UNREACHABLE, FETCH_ERR_NETWORK, 2},
      {NET_ERR_PROTOCOL, FETCH_ERR_PROTOCOL, 2},
      {NET_ERR_FAILURE, FETCH_ERR_FAILURE, 2},
      {NET_CANCELED, FETCH_CANCELED, 2},
      // ...but a shortage of this machine's own is no fault of the host's,
      // and trying again would meet it again.
      {NET_ERR_INSUFFICIENT_CAPACITY, FETCH_ERR_FAILURE, 1},
  };
  MakeFetcher();
  uint32_t port = 9000;
  for (const auto& c : cases) {
    net_->connectResult = c.connect;
    size_t before = net_->connections.size();
    Started& s = Start(++port, 0, 10);
    ASSERT_TRUE(RunUntil(*net_, [&] { return s.done; })) << NetworkErrorToString(c.connect);
    EXPECT_EQ(s.result, c.fetch) << NetworkErrorToString(c.connect);
    EXPECT_EQ(s.sink.error, c.fetch);
    EXPECT_EQ(net_->connections.size() - before, c.attempts) << NetworkErrorToString(c.connect);
  }
}

}  // namespace
}  // namespace qhl
