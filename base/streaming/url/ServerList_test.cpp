/*
 * Checks scoring, ordering and name handling on plain data, then the walk against local servers,
 * and last the answers of a single attempt before and after a detach. The walk tests pair a
 * scripted server that stalls with an nginx that serves the same path from a temporary directory,
 * so the body received and the statistics show which one was used. Lists start without a
 * reference, so each test that makes one takes a reference first and releases it at the end.
 */
#include "base/streaming/url/ServerList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/lock/Event.h"
#include "base/streaming/url/MultiServerCallback.h"
#include "base/streaming/url/UrlParts.h"
#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace Corvanta::URL {
namespace {

namespace fs = std::filesystem;

TEST(ServerScoreTest, ScoresFollowTheStatistics) {
  // Zeros mean nothing recorded. Each expected value spells out the factors for latency, failures,
  // time-outs and rate, so a changed formula shows which one moved; 110 is the latency term (1.1 -
  // 0) × 100.
  struct Case {
    const char* what;
    double attempts, failures, timeouts, latencyNs, rate, maxRate;
    double expected;
  };
  const Case cases[] = {
      {"never tried", 0, 0, 0, 0, 0, 0, ServerList::kFreshScore},
      {"tried, nothing measured", 1, 0, 0, 0, 0, 0, 110.00000000000001 * 1.1 * 1.1 * 1.1},
      {"only attempt failed", 1, 1, 0, 0, 0, 0, (1.1 - 1.0) * 110.00000000000001 * 1.1 * 1.1},
      {"slower than the bound", 2, 0, 0, 2e9, 0, 0, 10.000000000000009 * 1.1 * 1.1 * 1.1},
      {"half the best rate", 2, 0, 0, 0, 50, 100, 110.00000000000001 * 1.1 * 1.1 * 0.6},
      {"rate without a best", 2, 0, 0, 0, 50, 0, 110.00000000000001 * 1.1 * 1.1 * 0.1},
      {"every wait ran out", 2, 0, 2, 0, 0, 0, 110.00000000000001 * 1.1 * (1.1 - 1.0) * 1.1},
  };
  for (const Case& c : cases) {
    ServerStats stats;
    stats.attempts = c.attempts;
    stats.failures = c.failures;
    stats.timeouts = c.timeouts;
    if (c.latencyNs) stats.latency.Add(c.latencyNs);
    if (c.rate) stats.rate.Add(c.rate);
    // The bound of 1000 ms is 1e9 ns, so the row with 2e9 lies above it. The tolerance covers
    // rounding from multiplying in another order.
    EXPECT_NEAR(ServerList::Score(stats, c.maxRate, 1000.0), c.expected, 1e-9) << c.what;
  }
}

TEST(ServerScoreTest, AverageKeepsTheLastTwentySamples) {
  MovingAverage average;
  for (int i = 1; i <= 25; ++i) average.Add(i);
  EXPECT_EQ(average.count, 25);
  // Of the samples 1 to 25 the last twenty, 6 to 25, remain, with a mean of 15.5.
  EXPECT_DOUBLE_EQ(average.average, (6 + 25) / 2.0);
}

ServerList* NewList() {
  auto* list = new ServerList;
  // The count starts at 0 and the destructor is private, so the caller ends the list with Release.
  list->AddRef();
  return list;
}

TEST(ServerListTest, NamesAreUniqueAndStripped) {
  ServerList* list = NewList();
  list->AddServer("http://a.test/");
  list->AddServer("http://b.test/base/");
  list->AddServer("http://a.test/");
  list->Lock();
  EXPECT_EQ(list->Servers().size(), 2u);
  EXPECT_NE(list->FindServer("http://b.test/base/"), nullptr);
  // Names are compared exactly, so another letter case is another server.
  EXPECT_EQ(list->FindServer("HTTP://A.TEST/"), nullptr);
  list->Unlock();
  // The whole listed name goes, folder included, while a URL of an unlisted server comes back
  // unchanged.
  EXPECT_EQ(list->StripServer("http://b.test/base/dir/file.bin"), "dir/file.bin");
  EXPECT_EQ(list->StripServer("http://c.test/file"), "http://c.test/file");
  list->Clear();
  EXPECT_TRUE(list->IsEmpty());
  list->Release();
}

// Four fresh servers share the score 146.41, so the order by weight times score must be the order
// by weight alone.
TEST(ServerListTest, OrderingIsByWeightTimesScore) {
  ServerList* list = NewList();
  for (const char* name : {"a", "b", "c", "d"}) list->AddServer(name);
  std::srand(7);
  list->OrderServers();
  list->Lock();
  const std::vector<ServerEntry>& servers = list->Servers();
  for (const ServerEntry& entry : servers) {
    EXPECT_GE(entry.stats.weight, 0);
    EXPECT_LT(entry.stats.weight, 100);
  }
  // Equal weights may stand side by side, hence no strict comparison.
  for (size_t i = 1; i < servers.size(); ++i) EXPECT_GE(servers[i - 1].stats.weight, servers[i].stats.weight);
  list->Unlock();
  list->Release();
}

// The rows show both forms. Without server text, or when no usable piece of it occurs in the URL,
// the cut comes behind the last slash. Otherwise it comes right behind the matching piece, and
// each piece becomes a server with the scheme in front.
TEST(UrlPartsTest, SplitsUrlsIntoServersAndFile) {
  struct Case {
    const char* url;
    const char* serverText;  // null: the one-argument form
    std::vector<std::string> servers;
    std::string file;
  };
  const Case cases[] = {
      {"http://cdn.test/dir/file.bin", nullptr, {"http://cdn.test/dir/"}, "file.bin"},
      {"nofolder", nullptr, {"nofolder"}, ""},
      {"http://two.test/dir/m.txt", "one.test|two.test", {"http://one.test", "http://two.test"}, "/dir/m.txt"},
      {"http://one.test/m.txt", "one.test|two.test", {"http://one.test", "http://two.test"}, "/m.txt"},
      {"http://x.test/a/m.txt", "|x.test", {"http://x.test/a/"}, "m.txt"},  // empty piece found at 0
      {"http://x.test/a/m.txt", "other.test", {"http://x.test/a/"}, "m.txt"},
  };
  for (const Case& c : cases) {
    UrlParts parts = c.serverText ? UrlParts(c.url, c.serverText) : UrlParts(c.url);
    parts.servers->Lock();
    // Copied under the lock and in list order, so the comparison also checks the order of the
    // servers.
    std::vector<std::string> names;
    for (const ServerEntry& entry : parts.servers->Servers()) names.push_back(entry.name);
    parts.servers->Unlock();
    EXPECT_EQ(names, c.servers) << c.url;
    EXPECT_EQ(parts.file, c.file) << c.url;
  }
}

// A synchronous caller that records what reaches it.
class Collector : public DownloadCallback {
 public:
  Collector() { done.Create(); }
  std::string body;
  std::vector<int> statuses;
  std::vector<DownloadResult> results;
  Event done;

  bool WantsContent() override { return true; }
  void OnStatusCode(int status) override { statuses.push_back(status); }
  uint32_t GetTimeoutMs() override { return 10000; }
  bool IsCancelled() override { return false; }
  bool IsSynchronous() override { return true; }
  // The walk calls this for a synchronous caller, so Download returns after OnComplete has
  // signalled and the test can read the records without a lock.
  void Wait() override { done.Wait(); }
  bool OnData(const uint8_t* bytes, uint32_t length) override {
    body.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  void OnComplete(DownloadResult result) override {
    // Stored before the signal, because the waiting thread reads it as soon as it wakes.
    results.push_back(result);
    done.Signal();
  }
};

// A seed whose first two draws put the first of two fresh servers in front.
void SeedFirstServerFirst() {
  for (unsigned seed = 1;; ++seed) {
    std::srand(seed);
    int first = std::rand() % 100, second = std::rand() % 100;
    // Fresh servers have equal scores, so the larger draw comes first. A tie is refused, since
    // std::sort promises no order for equal keys.
    if (first > second) {
      // Seeded again so that the next ordering draws the same two numbers; any other use of rand
      // in between would shift them.
      std::srand(seed);
      return;
    }
  }
}

struct Servers {
  // The process id keeps test runs going on at the same time out of each other's directory.
  std::string root = fs::temp_directory_path() / ("qh-serverlist-" + std::to_string(::getpid()));
  std::unique_ptr<peers::NginxServer> nginx;
  qhl::testing::ScriptedServer stalling{30};
  const std::string file = "/m/stall-head/16/piece.bin";  // stalls on the scripted server

  Servers() {
    fs::create_directories(root + "/m/stall-head/16");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the server starts.
    std::ofstream(root + file) << "content of piece";
    peers::NginxOptions options;
    options.root = root;
    std::string error;
    // Yields null when the server cannot start, which the tests check before they use it.
    nginx = peers::NginxServer::Start(options, &error);
  }
  ~Servers() { fs::remove_all(root); }
  std::string Stalling() const { return "http://127.0.0.1:" + std::to_string(stalling.Port()); }
};

// The stalling server comes first and stays silent for 300 ms, so its attempt is detached with a
// time-out booked. The nginx attempt is the last one, and the walk waits for its end because the
// collector is synchronous.
TEST(ServerListWalkTest, UnansweredAttemptIsAbandonedForTheNextServer) {
  Servers servers;
  ASSERT_TRUE(servers.nginx);
  ASSERT_NE(servers.stalling.Port(), 0u);
  ServerList* list = NewList();
  list->AddServer(servers.Stalling().c_str());
  list->AddServer(servers.nginx->BaseUrl().c_str());

  // Called after the servers were added and just before the download, whose ordering must get the
  // two draws.
  SeedFirstServerFirst();
  Collector collector;
  std::set<std::string> tried;
  ASSERT_TRUE(list->Download(servers.file.c_str(), &collector, &tried, 300));
  EXPECT_EQ(collector.body, "content of piece");
  EXPECT_EQ(collector.statuses, std::vector<int>{200});  // only the second attempt reached us
  EXPECT_EQ(collector.results, std::vector<DownloadResult>{URL_OK});
  // A name enters the set when its attempt starts, so the abandoned server is in it as well.
  EXPECT_EQ(tried.size(), 2u);
  EXPECT_NE(servers.nginx->WaitForAccessLog(1).find("GET " + servers.file), std::string::npos);

  // Held through all the checks, because the two entry pointers are valid only under the lock.
  list->Lock();
  const ServerEntry* stalled = list->FindServer(servers.Stalling().c_str());
  const ServerEntry* answered = list->FindServer(servers.nginx->BaseUrl().c_str());
  EXPECT_EQ(stalled->stats.attempts, 1.0);
  EXPECT_EQ(stalled->stats.timeouts, 1.0);
  EXPECT_EQ(answered->stats.attempts, 1.0);
  // Latency is booked at the response start and the rate at a successful end, so one complete
  // download leaves one sample of each.
  EXPECT_EQ(answered->stats.latency.count, 1);
  EXPECT_EQ(answered->stats.rate.count, 1);
  EXPECT_GT(list->GetMaxRate(), 0.0);
  EXPECT_EQ(list->GetLatencyBound(), 300.0);
  list->Unlock();
  list->Release();
}

// One nginx is listed under two names, so both entries answer and only the set of tried names
// steers the choice. Round 0 takes either, round 1 the other, and round 2 finds both tried and
// starts at the front again, whatever weights are drawn.
TEST(ServerListWalkTest, TriedServersAreSkippedUntilAllWereTried) {
  Servers servers;
  ASSERT_TRUE(servers.nginx);
  const std::string byAddress = servers.nginx->BaseUrl();
  const std::string byName = "http://localhost:" + std::to_string(servers.nginx->Port());
  ServerList* list = NewList();
  list->AddServer(byAddress.c_str());
  list->AddServer(byName.c_str());

  std::set<std::string> tried;
  std::vector<std::string> order;
  for (int round = 0; round < 3; ++round) {
    Collector collector;
    std::set<std::string> before = tried;
    ASSERT_TRUE(list->Download(servers.file.c_str(), &collector, &tried, 5000));
    EXPECT_EQ(collector.body, "content of piece");
    if (round == 1) {
      EXPECT_EQ(tried.size(), 2u) << "the second round uses the server not yet tried";
    }
  }
  list->Lock();
  double attempts = 0;
  for (const ServerEntry& entry : list->Servers()) {
    EXPECT_GE(entry.stats.attempts, 1.0) << entry.name;
    attempts += entry.stats.attempts;
  }
  list->Unlock();
  // Each round is answered within its 5000 ms and so starts a single attempt.
  EXPECT_EQ(attempts, 3.0);
  list->Release();
}

TEST(ServerListWalkTest, FullUrlsAndEmptyListsBypassTheServers) {
  Servers servers;
  ASSERT_TRUE(servers.nginx);
  ServerList* list = NewList();
  // The only listed server stalls, so the expected body can arrive only if the list is bypassed.
  list->AddServer(servers.Stalling().c_str());
  std::string url = servers.nginx->BaseUrl() + servers.file;
  // Upper case shows that the scheme is recognised whatever its letter case.
  url.replace(0, 4, "HTTP");
  Collector collector;
  // Without a set of tried names, Download works with an empty one of its own.
  ASSERT_TRUE(list->Download(url.c_str(), &collector, nullptr, 100));
  EXPECT_EQ(collector.body, "content of piece");
  list->Lock();
  // A bypassing download leaves the statistics alone.
  EXPECT_EQ(list->Servers()[0].stats.attempts, 0.0);
  list->Unlock();
  list->Release();

  // A null list leads straight to a plain download, where the wait and the URL size play no part.
  Collector direct;
  ASSERT_TRUE(
      internal::WalkServers(nullptr, (servers.nginx->BaseUrl() + servers.file).c_str(), &direct, nullptr, 100, 1025));
  EXPECT_EQ(direct.body, "content of piece");
}

}  // namespace
}  // namespace Corvanta::URL

namespace Corvanta::URL {
namespace {

// Its timeout, range, headers and cancel state differ from what a detached attempt answers, so a
// test can tell a forwarded call from a fallback: 1234 against 60000, or a range start of 5
// against -1.
class Answering : public DownloadCallback {
 public:
  HeaderMap headers{{"X-Piece", "1"}};
  bool WantsContent() override { return true; }
  void OnStatusCode(int) override {}
  uint32_t GetTimeoutMs() override { return 1234; }
  DownloadRange GetRange() override { return {5, 9}; }
  const HeaderMap* GetHeaders() override { return &headers; }
  bool IsCancelled() override { return false; }
  bool IsSynchronous() override { return true; }
  void Wait() override {}
  const char* GetUserAgent() override { return "Piece Reader"; }
  bool OnData(const uint8_t*, uint32_t) override { return true; }
  void OnComplete(DownloadResult) override {}
};

// An abandoned attempt answers for itself so that it winds down at its next block.
TEST(MultiServerCallbackTest, DetachedAttemptAnswersForItself) {
  auto* list = new ServerList;
  list->AddRef();
  Answering inner;
  auto* attempt = new MultiServerCallback(&inner, "http://a.test", list);
  EXPECT_EQ(attempt->GetTimeoutMs(), 1234u);
  EXPECT_EQ(attempt->GetRange().first, 5);
  EXPECT_STREQ(attempt->GetMethod(), "GET");
  // Nothing has answered yet, so the detach succeeds, and the calls below no longer reach inner.
  EXPECT_TRUE(attempt->Detach());
  EXPECT_FALSE(attempt->IsSynchronous());
  EXPECT_EQ(attempt->GetTimeoutMs(), 60000u);
  EXPECT_EQ(attempt->GetRange().first, -1);
  EXPECT_TRUE(attempt->IsCancelled());
  EXPECT_TRUE(attempt->GetNoCookies());
  EXPECT_FALSE(attempt->WantsContent());
  // Comes from the base class now; the same question gave GET while attached.
  EXPECT_STREQ(attempt->GetMethod(), "HEAD");
  EXPECT_STREQ(attempt->GetUserAgent(), "Piece Reader");  // copied at construction
  const uint8_t byte = 0;
  EXPECT_FALSE(attempt->OnData(&byte, 1));
  ASSERT_NE(attempt->GetHeaders(), nullptr);
  EXPECT_TRUE(attempt->GetHeaders()->empty());  // built after the detach: nothing to copy
  // No download was started that would drop its reference in OnComplete, so the test releases
  // both.
  attempt->Release();
  attempt->Release();
  list->Release();
}

TEST(MultiServerCallbackTest, AnsweredAttemptStaysAttached) {
  auto* list = new ServerList;
  list->AddRef();
  // Listed here because statistics are booked only for a name the list can find.
  list->AddServer("http://a.test");
  Answering inner;
  auto* attempt = new MultiServerCallback(&inner, "http://a.test", list);
  // Asked while attached, so the caller's headers are copied, unlike in the test above.
  EXPECT_EQ(attempt->GetHeaders()->at("X-Piece"), "1");
  attempt->OnResponseStarted();  // an answer that came after the wait ran out
  // The response start has already signalled the event, so even a wait of 0 ms succeeds and books
  // no time-out.
  EXPECT_FALSE(attempt->WaitForResponse(0));
  // Refused because the answer was forwarded, which is what makes the walk keep this attempt.
  EXPECT_FALSE(attempt->Detach());
  EXPECT_TRUE(attempt->IsAttached());
  attempt->OnComplete(URL_OK);  // drops the download's reference
  list->Lock();
  EXPECT_EQ(list->FindServer("http://a.test")->stats.latency.count, 1);
  EXPECT_EQ(list->FindServer("http://a.test")->stats.rate.count, 1);
  list->Unlock();
  // The walk's reference is the last one, so this deletes the attempt, which in turn lets go of
  // the list.
  attempt->Release();
  list->Release();
}

}  // namespace
}  // namespace Corvanta::URL
