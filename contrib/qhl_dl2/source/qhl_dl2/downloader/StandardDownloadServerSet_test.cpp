/*
 * Exercises host selection of a StandardDownloadServerSet against a real default network, a fake
 * owner and a fixed proxy lookup. The fixture builds a set whose chances are constant, adds
 * servers through the asynchronous Add and waits on the network for the completion. Tests then
 * write meters, loads, back-offs and range entries straight into the hosts, and call SelectHosts
 * with a hand-held clock, so rates and expiries need no real waiting. The set gets its
 * collaborators as weak pointers, so the fixture has to keep them alive for as long as a set is in
 * use.
 */
#include "qhl_dl2/downloader/StandardDownloadServerSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/proxy/StandardProxyInfoService.h"
#include "qhl_dl2/testsupport/LogMatch.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using detail::DlHostInfo;
using testing::RunUntil;

constexpr Duration kSecond = kNanosecondsPerSecond;

// The engine as the set sees it: a stand-in fetcher for "http" only.
struct FakeOwner : DownloadServerSetOwner {
  // Gives the fake fetcher below an address and a reference count.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::shared_ptr<Fetcher> GetFetcher(const char* scheme) override {
    if (std::string(scheme) != "http") return nullptr;
    // Shares ownership with token but points at an int, so the result is non-null and countable
    // yet no real Fetcher. It only answers whether the scheme is supported; calling a method on it
    // would be undefined behaviour.
    return std::shared_ptr<Fetcher>(token, reinterpret_cast<Fetcher*>(token.get()));
  }
  void OnServerUpdate(detail::DlServerInfo& server, DownloadError error) override {
    // One line per announcement, URL then error name, so a test can compare the number, order and
    // content of the updates at once.
    updates.push_back(server.url.ToString() + " " + DownloadErrorToString(error));
  }
  void ClearServersReady() override { ++cleared; }
  std::vector<std::string> updates;
  int cleared = 0;
};

// Answers proxy queries at once and without network traffic. Only the host "proxied.test" gets a
// proxy; for other targets the lookup succeeds with an empty proxy list, which stands for a direct
// connection.
struct FixedProxy : SyncProxyInfoService {
  FetchError GetProxyInfo(const URL& target, ProxyInfo& info) override {
    info.target = target;
    if (std::string(target.Host()) == "proxied.test") info.proxies.push_back(NetworkAddress::Parse("10.9.9.9:3128"));
    return FETCH_OK;
  }
};

class ServerSetTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests may use
  // network_ without checking it.
  void SetUp() override { ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK); }
  void TearDown() override {
    // The proxy service was created on top of network_, so it is shut down first. It is null
    // unless the test called MakeSet(true).
    if (proxies_) proxies_->Shutdown();
    network_->Shutdown();
  }

  // Builds a set on the fixture's network and owner. Limits not set here keep their defaults, and
  // the tests count on them: 3 fetches per host, a large request threshold of 16384 bytes and a
  // statistics lifetime of 86400 s.
  std::shared_ptr<StandardDownloadServerSet> MakeSet(bool withProxy = false) {
    StandardDownloadServerSet::Parameters p;
    p.owner = owner_;
    p.dispatcher = network_->GetDispatcher()->weak_from_this();
    p.resolver = network_->GetResolver()->weak_from_this();
    if (withProxy) {
      StandardProxyInfoService::Create(proxies_, {network_, std::make_shared<FixedProxy>()});
      p.proxyService = proxies_;
    }
    // Reads exploreDraw_ at each draw, so a test can change the outcome after the set exists. It
    // captures the fixture, which must therefore outlive the set.
    p.random.explore = [this] { return exploreDraw_; };
    // A constant seed makes the ordering repeat exactly from one selection to the next.
    p.random.wallMicroseconds = [] { return uint64_t{12345}; };
    return StandardDownloadServerSet::Create(std::move(p));
  }

  // Outcome of one Add. The error starts as a failure, so a completion that never ran cannot pass
  // for success.
  struct Added {
    bool done = false;
    DownloadError error = DOWNLOAD_ERR_FAILURE;
    unsigned long hosts = 0;
  };

  DownloadError Add(StandardDownloadServerSet& set, const char* url, Added& out, uint32_t priority = 0,
                    bool fallback = false, int32_t maxHosts = -1) {
    Action completion;
    // The returned record supplies the hostCount and error that Add takes as output references,
    // and the callback receives them as n and e. The callback holds out by reference, so out must
    // live until the completion has run.
    auto* r = detail::MakeAddServerFn(completion, [&out](DownloadError e, unsigned long n) {
      out.done = true;
      out.error = e;
      out.hosts = n;
    });
    return set.Add(DownloadServerInfo{URL::FromCString(url), priority, fallback, maxHosts}, r->hostCount, r->error,
                   std::move(completion));
  }

  // A ready server with these addresses.
  detail::DlServerInfo& Server(StandardDownloadServerSet& set, const char* url, std::vector<const char*> addresses,
                               uint32_t priority = 0, bool fallback = false) {
    // Waits for the completion before touching the server, so that its resolved address is already
    // in the host list. Each call within a set needs a new URL: a repeated one updates the
    // existing entry, and the last server might then be another one.
    Added added;
    EXPECT_EQ(Add(set, url, added, priority, fallback), DOWNLOAD_OK);
    EXPECT_TRUE(RunUntil(*network_, [&] { return added.done; }));
    // Servers are listed in order of addition, so the last is the new one. The counted references
    // in this temporary vector go away at once; the returned reference relies on the set keeping
    // the server.
    detail::DlServerInfo& server = *set.Servers().back();
    std::vector<NetworkAddress> list;
    for (const char* a : addresses) list.push_back(NetworkAddress::Parse(a));
    // These go behind the resolved address: Host(server, 0) is the address from the URL and the
    // first one given here is Host(server, 1).
    server.AddAddresses(list, false);
    return server;
  }

  // Indexes the hosts in list order; i must be below the number of hosts, as nothing checks it.
  static DlHostInfo& Host(detail::DlServerInfo& server, size_t i) { return *std::next(server.hosts.begin(), i); }
  // Turns an untested host into one with a known rate by writing its meter directly. The default
  // sample time lies 99000 s before now_, past the 86400 s lifetime of statistics, so a test that
  // needs the rate kept must use small requests or a draw that misses.
  static void Measure(DlHostInfo& host, double rate, TimePoint sampleTime = 1000 * kSecond) {
    host.meter.elapsed = 3 * kSecond;
    host.meter.bytes = 1;
    host.meter.rate = rate;
    host.meter.sampleTime = sampleTime;
  }

  std::vector<DlHostInfo*> Select(StandardDownloadServerSet& set, const DownloadRequest& request,
                                  DownloadError* error = nullptr, uint32_t maximum = 4, bool fallback = false,
                                  std::vector<DlHostInfo*> skip = {}) {
    // Room for four hosts, so maximum must not exceed 4.
    DlHostInfo* out[4] = {};
    uint32_t written = 0, total = 0;
    DownloadError e = set.SelectHosts(request, now_, out, written, total, maximum, fallback, skip.data(),
                                      static_cast<uint32_t>(skip.size()));
    if (error) *error = e;
    // Only the first written entries were filled in; an empty result can come with either success
    // or an error, which is why some tests ask for the error too.
    return std::vector<DlHostInfo*>(out, out + written);
  }

  // The default size of 1000 is below the large request threshold, so selecting for it does not
  // re-measure stale hosts.
  static DownloadRequest Request(uint64_t size = 1000, uint8_t flags = 0) {
    DownloadRequest r;
    r.path = URL::FromPath("files/a.bin");
    r.offset = 0;
    r.size = size;
    r.flags = flags;
    return r;
  }

  std::shared_ptr<Network> network_;
  std::shared_ptr<ProxyInfoService> proxies_;
  std::shared_ptr<FakeOwner> owner_ = std::make_shared<FakeOwner>();
  // 1 modulo 10 is not 0, so by default no host is re-measured.
  int exploreDraw_ = 1;
  // Time handed to SelectHosts. It is large enough that a sample 90000 s old still has a positive
  // time.
  TimePoint now_ = 100000 * kSecond;
};

TEST_F(ServerSetTest, AddingResolvesTheServerAndAnnouncesIt) {
  auto set = MakeSet();
  Added added;
  ASSERT_EQ(Add(*set, "http://127.0.0.1:8080/cdn", added), DOWNLOAD_OK);
  EXPECT_FALSE(set->AllReady());
  EXPECT_EQ(owner_->cleared, 1);
  ASSERT_TRUE(RunUntil(*network_, [&] { return added.done; }));
  EXPECT_EQ(added.error, DOWNLOAD_OK);
  EXPECT_EQ(added.hosts, 1u);
  EXPECT_TRUE(set->AllReady());
  EXPECT_EQ(owner_->updates, std::vector<std::string>{"http://127.0.0.1:8080/cdn DOWNLOAD_OK"});
  char text[64];
  EXPECT_STREQ(Host(*set->Servers()[0], 0).address.Format(text, sizeof text), "127.0.0.1:8080");

  // The same URL again only updates the description.
  Added again;
  // No waiting follows: for a known URL the completion has already run when Add returns. The
  // server becomes a fallback one yet ServerCount stays at 1, so that count includes fallback
  // servers.
  ASSERT_EQ(Add(*set, "http://127.0.0.1:8080/cdn", again, 3, true, 1), DOWNLOAD_OK);
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.hosts, 1u);
  EXPECT_EQ(set->Servers()[0]->priority, 3u);
  EXPECT_EQ(set->FallbackServerCount(), 1u);
  EXPECT_EQ(set->ServerCount(), 1u);
}

TEST_F(ServerSetTest, AddFailures) {
  auto set = MakeSet();
  crv::log::testing::CapturingSink sink;
  Added https, noHost;
  // The owner has no fetcher for this scheme, so the refusal comes at once, both as the return
  // value and through the completion, and the server is not kept.
  EXPECT_EQ(Add(*set, "https://127.0.0.1/", https), DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
  EXPECT_TRUE(https.done);
  EXPECT_EQ(https.error, DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
  EXPECT_EQ(set->ServerCount(), 0u);

  // Here Add itself succeeds and the error arrives only through the completion. The failed server
  // still counts as ready, or it would hold AllReady at false for good.
  EXPECT_EQ(Add(*set, "/just/a/path", noHost), DOWNLOAD_OK);
  ASSERT_TRUE(RunUntil(*network_, [&] { return noHost.done; }));
  EXPECT_EQ(noHost.error, DOWNLOAD_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(testing::Logged(sink, "Downloader", "missing host name in server URL prefix"));
  EXPECT_TRUE(set->AllReady());  // ready without hosts
}

TEST_F(ServerSetTest, AProxyFoundForTheServerBecomesItsHost) {
  auto set = MakeSet(true);
  Added proxied, direct;
  Add(*set, "http://proxied.test/", proxied);
  Add(*set, "http://127.0.0.3:81/", direct);
  // Both additions are in progress together, so the wait has to cover both before either server is
  // looked at.
  ASSERT_TRUE(RunUntil(*network_, [&] { return proxied.done && direct.done; }));
  auto servers = set->Servers();
  EXPECT_TRUE(servers[0]->proxied);
  char text[64];
  EXPECT_STREQ(Host(*servers[0], 0).address.Format(text, sizeof text), "10.9.9.9:3128");
  EXPECT_FALSE(servers[1]->proxied);
  EXPECT_STREQ(Host(*servers[1], 0).address.Format(text, sizeof text), "127.0.0.3:81");
  // One host each: the proxy's address takes the place of the server's own instead of joining it.
  EXPECT_EQ(set->HostCount(), 2u);
}

TEST_F(ServerSetTest, TheNewestAddressesAreEligible) {
  auto set = MakeSet();
  crv::log::testing::CapturingSink sink;
  auto& server = Server(*set, "http://127.0.0.1:1/", {});
  // Changing the limit alone is not enough here; the eligible flags are checked after the next
  // AddAddresses, which applies it.
  server.maxHosts = 2;
  auto addresses = [](std::vector<const char*> texts) {
    std::vector<NetworkAddress> list;
    for (const char* t : texts) list.push_back(NetworkAddress::Parse(t));
    return list;
  };
  server.AddAddresses(addresses({"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80", "10.0.0.4:80", "10.0.0.5:80"}), false);
  std::string eligible;
  for (auto& h : server.hosts) eligible += h.eligible ? "1" : "0";
  EXPECT_EQ(eligible, "000011");  // the resolved 127.0.0.1:1 is oldest

  size_t lines = sink.Lines().size();
  server.AddAddresses(addresses({"10.0.0.2:80", "10.0.0.9:80"}), false);
  EXPECT_EQ(server.hosts.size(), 7u);
  EXPECT_EQ(sink.Lines().size(), lines + 1);  // only the new address is logged
  eligible.clear();
  for (auto& h : server.hosts) eligible += h.eligible ? "1" : "0";
  EXPECT_EQ(eligible, "0000011");

  server.maxHosts = 0;
  // An empty list adds nothing but still recomputes the flags, and a limit of 0 leaves no host
  // eligible.
  server.AddAddresses({}, false);
  for (auto& h : server.hosts) EXPECT_FALSE(h.eligible);
}

TEST_F(ServerSetTest, RangeEntriesMatchBySameFileAndOverlap) {
  // The request covers bytes 100 up to but not including 150. An entry starting at 149 shares one
  // byte and one at 150 none; 50+50 ends just before byte 100, while 50+51 includes it. An unknown
  // size reaches to the end of the file.
  DownloadRequest request = Request();
  request.offset = 100;
  request.size = 50;
  struct Case {
    const char* path;
    uint64_t offset, size;
    bool overlaps;
  } cases[] = {
      {"files/a.bin", 0, kDownloadSizeUnknown, true},
      {"files/a.bin", 149, 10, true},
      {"files/a.bin", 150, 10, false},
      {"files/a.bin", 50, 50, false},
      {"files/a.bin", 50, 51, true},
      {"files/a.bin", 120, kDownloadSizeUnknown, true},
      {"files/b.bin", 0, kDownloadSizeUnknown, false},
  };
  for (const Case& c : cases) {
    DownloadRequest other = Request();
    other.path = URL::FromPath(c.path);
    // The expiry of 0 plays no part, since Overlaps is given no time; whoever consults an entry
    // must check its expiry separately.
    auto entry = detail::DlRangeEntry::For(other, c.offset, c.size, 0);
    EXPECT_EQ(entry.Overlaps(request), c.overlaps) << c.path << " " << c.offset << "+" << c.size;
  }
  // With an unknown size the request itself is open-ended from 100, so it reaches an entry far
  // behind its old end at 150.
  request.size = kDownloadSizeUnknown;
  EXPECT_TRUE(detail::DlRangeEntry::For(request, 1000, 1, 0).Overlaps(request));
}

TEST_F(ServerSetTest, UntestedHostsAreExploredBeforeMeasuredOnes) {
  auto set = MakeSet();
  auto& a = Server(*set, "http://127.0.0.1:1/", {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"});
  // One measured host against three untested ones: the measured one is left out entirely, although
  // there is room for four.
  Measure(Host(a, 0), 500.0);  // the resolved 127.0.0.1:1
  auto chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 3u);
  for (DlHostInfo* host : chosen) EXPECT_NE(host, &Host(a, 0));

  // One untested and three measured: the best, then the untested one.
  Measure(Host(a, 1), 100.0);
  Measure(Host(a, 2), 900.0);
  chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], &Host(a, 2));
  EXPECT_EQ(chosen[1], &Host(a, 3));
}

TEST_F(ServerSetTest, ABurstOfDownloadsSpreadsOverTheUntestedHosts) {
  // Each download takes the first host chosen for it, as one that does not
  // race does; the set's chances repeat exactly, so only the hosts' loads
  // can tell the choices apart.
  auto set = MakeSet();
  std::vector<DlHostInfo*> hosts;
  for (const char* url : {"http://127.0.0.1:1/", "http://127.0.0.2:1/", "http://127.0.0.3:1/", "http://127.0.0.4:1/"})
    hosts.push_back(&Host(Server(*set, url, {}), 0));
  std::map<DlHostInfo*, int> taken;
  for (int i = 0; i < 8; ++i) {
    auto chosen = Select(*set, Request());
    ASSERT_FALSE(chosen.empty());
    // Stands for the fetch that would start on the host; the next selection sees the higher load.
    // Eight downloads over four hosts give two each, which stays within the limit of 3, so no host
    // counts as busy.
    ++chosen[0]->runningFetches;
    ++taken[chosen[0]];
  }
  for (DlHostInfo* host : hosts) EXPECT_EQ(taken[host], 2) << host->AddressText();
  // Equally loaded, a host whose fetches have all been answered (its
  // connection likely free) goes first; one still receiving goes last.
  for (DlHostInfo* host : hosts) host->runningFetches = 1, host->finishing = 0;
  hosts[2]->answered = true;
  // One running fetch and one finishing means that nothing on this host is still waiting for its
  // answer.
  hosts[2]->finishing = 1;
  auto chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0], hosts[2]);
  // This host now has two fetches against one on the others. Three of the four hosts are returned,
  // and the most loaded is the one left out.
  ++hosts[1]->runningFetches;
  chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 3u);
  for (DlHostInfo* host : chosen) EXPECT_NE(host, hosts[1]);
}

TEST_F(ServerSetTest, BusyExcludedAndExpiredEntries) {
  auto set = MakeSet();
  auto& a = Server(*set, "http://127.0.0.1:1/", {});
  DlHostInfo& host = Host(a, 0);
  Measure(host, 100.0);
  // The limit is inclusive: with 3 running fetches the host may still be chosen, with 4 it may
  // not.
  host.runningFetches = 3;
  EXPECT_EQ(Select(*set, Request()).size(), 1u);
  host.runningFetches = 4;
  DownloadError error;
  EXPECT_TRUE(Select(*set, Request(), &error).empty());
  EXPECT_EQ(error, DOWNLOAD_OK);  // busy: try again later
  host.runningFetches = 0;

  crv::log::testing::CapturingSink sink;
  // Covers the whole file and ends one tick after now_, so it is still in force. The only host is
  // ruled out, which gives an error, unlike the busy case above where waiting helps.
  host.exclusions.push_back(detail::DlRangeEntry::For(Request(), 0, kDownloadSizeUnknown, now_ + 1));
  EXPECT_TRUE(Select(*set, Request(), &error).empty());
  EXPECT_EQ(error, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_TRUE(a.markedBad);
  EXPECT_TRUE(
      testing::Logged(sink, "Downloader", "Selected as a bad server 'http://127.0.0.1:1/' by '127.0.0.1:1' (0, 1000)"));
  host.exclusions.back().expiry = now_;  // expiring now counts as expired
  EXPECT_EQ(Select(*set, Request()).size(), 1u);
}

TEST_F(ServerSetTest, FallbackModeUsesOnlyFallbackServers) {
  auto set = MakeSet();
  Server(*set, "http://127.0.0.1:1/", {});
  DownloadError error;
  // The ordinary server is idle and untested, yet fallback mode passes over it and reports that
  // nothing is available.
  EXPECT_TRUE(Select(*set, Request(), &error, 4, true).empty());
  EXPECT_EQ(error, DOWNLOAD_ERR_NOT_AVAILABLE);
  auto& fb = Server(*set, "http://127.0.0.2:1/", {}, 0, true);
  auto chosen = Select(*set, Request(), &error, 4, true);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0]->server, &fb);
}

TEST_F(ServerSetTest, LowerLevelsServeOnlyWhenHigherOnesOfferNothing) {
  auto set = MakeSet();
  auto& high = Server(*set, "http://127.0.0.1:1/", {}, 1);
  auto& low = Server(*set, "http://127.0.0.2:1/", {}, 0);
  // The level beats the rate: 10 at priority 1 wins over 1000 at priority 0.
  Measure(Host(high, 0), 10.0);
  Measure(Host(low, 0), 1000.0);
  auto chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], &Host(high, 0));

  // A penalized host is no candidate: the lower level serves.
  Host(high, 0).backoff.Penalize(set->GetParameters().backoff, now_, 1.0);
  chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], &Host(low, 0));
}

TEST_F(ServerSetTest, APenalizedHostsScoreDecaysTowardAQuarterPlus) {
  auto set = MakeSet();
  auto& a = Server(*set, "http://127.0.0.1:1/", {});
  DlHostInfo& host = Host(a, 0);
  Measure(host, 1000.0);
  const BackoffParameters& backoff = set->GetParameters().backoff;
  host.backoff.Penalize(backoff, now_, 1.0);
  uint32_t n = host.backoff.count;
  // A blocked host has no score unless penalized hosts are allowed; -1 cannot be mistaken for a
  // rate.
  EXPECT_EQ(set->ScoreHost(host, now_, false), -1.0);
  double during = set->ScoreHost(host, now_, true);
  double atEnd = set->ScoreHost(host, host.backoff.until - 1, true);
  // While the penalty runs the score climbs. On its last tick it is 0.25 * rate * (1 + 0.9^n),
  // which for n = 1 and a rate of 1000 is 475. More penalties push that end value down toward a
  // quarter of the rate, and once the penalty is over the full rate returns.
  EXPECT_LT(during, atEnd);
  EXPECT_NEAR(atEnd, 0.25 * 1000 * (1 + std::pow(0.9, n)), 0.01);
  EXPECT_EQ(set->ScoreHost(host, host.backoff.until, true), 1000.0);
}

TEST_F(ServerSetTest, APenalizedHostAlwaysScoresBelowItsHealthyRate) {
  auto set = MakeSet();
  const BackoffParameters& backoff = set->GetParameters().backoff;
  struct Case {
    const char* name;
    double rate;
    uint32_t penalties;
    double multiplier;
    double sinceBases;  // time since the penalties, in back-off bases
  } cases[] = {
      {"healthy", 1000.0, 0, 1.0, 0.0},
      {"just failed", 1000.0, 1, 1.0, 0.0},
      {"failed a while ago", 1000.0, 1, 1.0, 0.9},
      {"server error", 1000.0, 1, 10.0, 0.0},
      {"three server errors", 1000.0, 3, 10.0, 0.0},
      {"fast, just failed", 3000.0, 1, 1.0, 0.0},
      {"slow, healthy", 300.0, 0, 1.0, 0.0},
  };
  std::vector<std::pair<double, std::string>> scores;
  for (const auto& c : cases) {
    std::string url = "http://127.0.0." + std::to_string(scores.size() + 1) + ":1/";
    DlHostInfo& host = Host(Server(*set, url.c_str(), {}), 0);
    Measure(host, c.rate);
    // Dates the penalties back by a fraction of the back-off base. At 0.9 bases the penalty must
    // still be running, which the check below confirms; otherwise the host would score its full
    // rate and the case would test nothing.
    TimePoint at = now_ - static_cast<Duration>(c.sinceBases * static_cast<double>(backoff.base));
    for (uint32_t i = 0; i < c.penalties; ++i) host.backoff.Penalize(backoff, at, c.multiplier);
    double score = set->ScoreHost(host, now_, true);
    if (c.penalties > 0) {
      ASSERT_TRUE(host.backoff.IsBlocked(backoff, now_)) << c.name;
      EXPECT_LT(score, 0.5 * c.rate) << c.name;
      EXPECT_GT(score, 0.25 * c.rate) << c.name;
    } else {
      EXPECT_EQ(score, c.rate) << c.name;
    }
    scores.emplace_back(score, c.name);
  }
  // Sorts by descending score; the name would only decide between equal scores.
  std::sort(scores.begin(), scores.end(), std::greater<>());
  std::vector<std::string> order;
  for (const auto& s : scores) order.push_back(s.second);
  // The order narrows the scores further. The fast host must keep more than a third of its 3000 to
  // beat the healthy 1000, and the healthy 300 falls between one server error (above 300) and
  // three of them (below 300).
  EXPECT_EQ(order, (std::vector<std::string>{"fast, just failed", "healthy", "failed a while ago", "just failed",
                                             "server error", "slow, healthy", "three server errors"}));

  // When phase two runs, the host that just failed does not win over a
  // healthy one of about its speed.
  auto two = MakeSet();
  auto& failing = Server(*two, "http://127.0.0.1:1/", {});
  auto& healthy = Server(*two, "http://127.0.0.2:1/", {});
  Measure(Host(failing, 0), 1000.0);
  Measure(Host(healthy, 0), 900.0);
  // Being blocked cuts the faster host to less than half of its 1000, so it could not pass the
  // healthy 900 even where penalized hosts are scored.
  for (int i = 0; i < 3; ++i) Host(failing, 0).backoff.Penalize(two->GetParameters().backoff, now_, 10.0);
  auto chosen = Select(*two, Request());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], &Host(healthy, 0));
}

TEST_F(ServerSetTest, TheBadMarkOfAnExclusionEndsWithIt) {
  auto set = MakeSet();
  auto& fast = Server(*set, "http://127.0.0.1:1/", {});
  auto& slow = Server(*set, "http://127.0.0.2:1/", {});
  Measure(Host(fast, 0), 1000.0);
  Measure(Host(slow, 0), 100.0);
  DownloadRequest missing = Request();
  // Excludes the file on the faster host only, so the slower one must serve although its rate is a
  // tenth.
  Host(fast, 0).exclusions.push_back(detail::DlRangeEntry::For(missing, 0, kDownloadSizeUnknown, now_ + 1));
  auto chosen = Select(*set, missing);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], &Host(slow, 0));
  EXPECT_TRUE(fast.markedBad);
  now_ += 1;  // the exclusion ends
  // The expiry now equals now_, which counts as expired. Nothing but this selection clears the
  // mark, so a server does not stay bad once its reason is gone.
  chosen = Select(*set, Request());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], &Host(fast, 0));
  EXPECT_FALSE(fast.markedBad);
}

TEST_F(ServerSetTest, ALargeRequestRemeasuresAtMostOneStaleHost) {
  auto set = MakeSet();
  auto& a = Server(*set, "http://127.0.0.1:1/", {"10.0.0.1:80", "10.0.0.2:80"});
  // 90000 s is past the statistics lifetime of 86400 s, so these samples are old enough to be
  // measured anew.
  TimePoint stale = now_ - 90000 * kSecond;
  Measure(Host(a, 0), 900.0);
  Measure(Host(a, 1), 100.0, stale);
  Measure(Host(a, 2), 100.0, stale);
  // 10 modulo 10 is 0, the draw that allows re-measuring.
  exploreDraw_ = 10;  // a hit
  // A size equal to the threshold is not yet large; 16385 is the first that is.
  Select(*set, Request(16384));
  EXPECT_EQ(Host(a, 1).meter.rate, 100.0);  // small requests never explore
  Select(*set, Request(16385));
  // A rate of 0 shows that the meter was reset. Each comparison adds 0 or 1, so the sum counts the
  // resets among the two slow hosts.
  int reset = (Host(a, 1).meter.rate == 0.0) + (Host(a, 2).meter.rate == 0.0);
  EXPECT_EQ(reset, 1);
  exploreDraw_ = 3;  // a miss
  // Restores both samples, as one of them was reset by the selection above.
  Measure(Host(a, 1), 100.0, stale);
  Measure(Host(a, 2), 100.0, stale);
  Select(*set, Request(16385));
  // The sum is 200 only if neither rate was dropped.
  EXPECT_EQ(Host(a, 1).meter.rate + Host(a, 2).meter.rate, 200.0);
}

TEST_F(ServerSetTest, ServedRangesOfRetriesAreBlamed) {
  auto set = MakeSet();
  crv::log::testing::CapturingSink analytic(0, "analytic");
  auto& a = Server(*set, "http://127.0.0.1:1/", {});
  Measure(Host(a, 0), 100.0);
  DownloadRequest retry = Request(1000, DOWNLOAD_FLAG_RETRY);
  // Records that this host already delivered the range now being retried; the entry holds for
  // another second.
  Host(a, 0).served.push_back(detail::DlRangeEntry::For(retry, 0, 1000, now_ + kSecond));
  EXPECT_TRUE(Select(*set, retry, nullptr, 1).empty());  // no fallback server: skipped

  auto& fb = Server(*set, "http://127.0.0.2:1/", {}, 0, true);
  // The fallback host has delivered the same range, which makes it the one to blame.
  Host(fb, 0).served.push_back(detail::DlRangeEntry::For(retry, 0, 1000, now_ + kSecond));
  EXPECT_EQ(Select(*set, retry, nullptr, 1).size(), 1u);  // with one, the host stays a candidate
  // The capture has run since the start of the test, so this also shows that the first selection,
  // without a fallback server, reported no broken host.
  ASSERT_EQ(analytic.Lines().size(), 1u);                 // only the fallback host is blamed
  EXPECT_EQ(analytic.Lines()[0].text,
            "level=ERROR|subsystem=qhl_downloader|error=broken|host=127.0.0.2|addr=127.0.0.2:1"
            "|path=files/a.bin|offset=0|size=1000");
}

TEST_F(ServerSetTest, TheSetMeterAndThroughputLimit) {
  auto set = MakeSet();
  EXPECT_TRUE(set->SetThroughputLimit(-5));
  // A negative limit is stored as 0 and still counts as set; that differs from having no limit.
  EXPECT_EQ(set->GetThroughputLimit(), 0.0);
  EXPECT_TRUE(set->HasThroughputLimit());
  // NaN must not come back as the limit, because every ordered comparison with it is false.
  set->SetThroughputLimit(std::nan(""));
  EXPECT_EQ(set->GetThroughputLimit(), 0.0);
  set->SetThroughputLimit(2000);
  EXPECT_EQ(set->GetThroughputLimit(), 2000.0);
  set->ClearThroughputLimit();
  EXPECT_FALSE(set->HasThroughputLimit());

  set->Feed(1000, kSecond);
  set->Feed(1000, kSecond + kSecond / 2);  // not more than 0.5 s yet
  EXPECT_EQ(set->CurrentRate(), 0.0);
  // Feeding no bytes still advances the clock. The first feed starts the interval at 1 s and its
  // bytes count, so 2000 bytes over the second up to 2 s give a rate of 2000.
  set->Feed(0, 2 * kSecond);
  EXPECT_NEAR(set->CurrentRate(), 2000.0, 1.0);
}

TEST_F(ServerSetTest, ReleasingTheServersWritesAPerformanceLinePerHost) {
  crv::log::testing::CapturingSink analytic(0, "analytic");
  {
    // The set is the last holder of its servers, so leaving this block releases them and writes
    // the lines. The capture is declared outside in order to still be there.
    auto set = MakeSet();
    auto& a = Server(*set, "http://127.0.0.1:1/", {});
    Host(a, 0).meter.bytes = 4000;
    // 4000 bytes in 2 s give the average of 2000 expected below.
    Host(a, 0).meter.elapsed = 2 * kSecond;
  }
  ASSERT_EQ(analytic.Lines().size(), 1u);
  EXPECT_EQ(analytic.Lines()[0].text,
            "level=info|subsystem=qhl_downloader|summary=performance|hostname=127.0.0.1|hostip=127.0.0.1:1"
            "|avgthroughput=2000|totalbytes=4000");
}

}  // namespace
}  // namespace qhl
