/*
 * Drives the engine directly, without starting a download, and checks its registries, notices,
 * statistics and fallback summary. The services come from a real network, but time comes from
 * now_, which a test moves by hand. One recording listener is attached to each engine the fixture
 * makes and turns notices into strings that are compared in order. Server lookups finish on the
 * network's loop, so tests that add servers wait with RunUntil.
 */
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LogMatch.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::RunUntil;

constexpr Duration kSecond = kNanosecondsPerSecond;

struct RecordingListener : DownloadListener {
  std::vector<std::string> events;
  void ServerFailed(const DownloadServerInfo& server, DownloadError error) override {
    events.push_back("failed " + server.url.ToString() + " " + DownloadErrorToString(error));
  }
  void ServersReady(const DownloadServersReady& counts) override {
    events.push_back("ready " + std::to_string(counts.servers) + "/" + std::to_string(counts.hosts));
  }
  // Integer division cuts the duration to whole seconds.
  void Stalled(const Duration& duration) override { events.push_back("stalled " + std::to_string(duration / kSecond)); }
  void Resumed() override { events.push_back("resumed"); }
};

// Gives a distinct non-null pointer that may be stored and compared but not called, since there is
// no Fetcher behind it. The shared pointer owns the int, so releasing it runs no Fetcher
// destructor.
std::shared_ptr<Fetcher> StandInFetcher() {
  auto token = std::make_shared<int>(0);
  return std::shared_ptr<Fetcher>(token, reinterpret_cast<Fetcher*>(token.get()));
}

class DownloaderImplTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StandardNetwork::CreateDefault(network_), NET_OK); }
  // The engines are locals of the test bodies, so they are gone before the network shuts down.
  void TearDown() override { network_->Shutdown(); }

  // Held by a shared pointer because GetServerSet hands out weak references to the engine. The
  // clock reads now_ through the fixture, so the fixture must outlive the engine.
  std::shared_ptr<StandardDownloaderImpl> Make(StandardDownloaderParameters p = {}) {
    StandardDownloaderImpl::Services s;
    s.dispatcher = network_->GetDispatcher()->shared_from_this();
    s.resolver = network_->GetResolver()->shared_from_this();
    s.timers = network_->GetTimerService()->shared_from_this();
    auto impl = std::make_shared<StandardDownloaderImpl>(s, p, nullptr, [this] { return now_; });
    impl->AddListener(listener_);
    return impl;
  }

  std::shared_ptr<Network> network_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  // Well above 0, which the engine's time fields use for "not started".
  TimePoint now_ = 1000 * kSecond;
};

TEST_F(DownloaderImplTest, Registries) {
  auto impl = Make();
  auto first = StandInFetcher(), second = StandInFetcher(), upper = StandInFetcher();
  impl->AddFetcher("http", first);
  impl->AddFetcher("http", second);
  impl->AddFetcher("HTTP", upper);
  EXPECT_EQ(impl->GetFetcher("http"), second);
  EXPECT_EQ(impl->GetFetcher("HTTP"), upper);
  EXPECT_EQ(impl->GetFetcher("https"), nullptr);

  impl->AddListener(listener_);  // already there
  // No stall came before, so this adds no event to the list compared at the end.
  impl->UpdateStallNotices(now_, false);
  EXPECT_EQ(impl->GetServerSet(nullptr), impl->GetServerSet("default"));
  EXPECT_NE(impl->GetServerSet("patch-service"), impl->GetServerSet("default"));
  EXPECT_STREQ(impl->GetServerSet("patch-service")->GetName(), "patch-service");

  // With no set at all the first update announces 0 servers and 0 hosts, once.
  auto empty = Make();
  detail::DlServerInfo server(DownloadServerInfo{}, nullptr, {});
  empty->OnServerUpdate(server, DOWNLOAD_OK);
  empty->OnServerUpdate(server, DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
  // The second update reports its failure but no second "ready", since the engine has already
  // announced it. The two blanks enclose the default server's URL, which prints as nothing.
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"ready 0/0", "failed  DOWNLOAD_ERR_NAME_RESOLUTION_FAILED"}));
}

TEST_F(DownloaderImplTest, ServersReadyOnceEveryServerOfEverySetIsReady) {
  auto impl = Make();
  impl->AddFetcher("http", StandInFetcher());
  // Both sets exist before any server is added, so the announcement has to cover both.
  auto a = impl->GetServerSet("a"), b = impl->GetServerSet("b");
  EXPECT_EQ(a->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.1:1/"), 0, false, -1}), DOWNLOAD_OK);
  EXPECT_EQ(b->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.2:1/"), 0, false, -1}), DOWNLOAD_OK);
  EXPECT_EQ(b->Add(DownloadServerInfo{URL::FromCString("/no-host"), 0, false, -1}), DOWNLOAD_OK);
  ASSERT_TRUE(RunUntil(*network_, [&] { return listener_->events.size() == 2; }));
  // The server without a host fails, yet counts as settled: 1 + 2 servers make 3, but only two of
  // them have a host.
  EXPECT_EQ(listener_->events,
            (std::vector<std::string>{"failed /no-host DOWNLOAD_ERR_INVALID_ARGUMENT", "ready 3/2"}));
  // Refused at once, as only an http fetcher is registered.
  EXPECT_EQ(impl->GetServerSet("c")->Add(DownloadServerInfo{URL::FromCString("https://x/"), 0, false, -1}),
            DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED);
}

TEST_F(DownloaderImplTest, StallNoticesAfterTheStallTimeAndOneResume) {
  auto impl = Make();
  // Seven stalled ticks at 0 to 6 s: those at 5 and 6 s give notices. The first good tick resumes
  // and the second adds nothing.
  std::vector<bool> ticks = {true, true, true, true, true, true, true, false, false};
  for (bool stalled : ticks) {
    impl->UpdateStallNotices(now_, stalled);
    now_ += kSecond;
  }
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"stalled 5", "stalled 6", "resumed"}));
}

TEST_F(DownloaderImplTest, Statistics) {
  auto impl = Make();
  DownloadStatistics s;
  impl->GetStatistics(s);
  EXPECT_EQ(s.averageThroughput, 0.0);
  EXPECT_EQ(s.currentThroughput, 0.0);
  EXPECT_EQ(s.totalBytes, 0u);

  // The first bytes open the window at now_.
  impl->AddReceivedBytes(3000, now_);
  impl->UpdateStatistics(now_ + kSecond / 4);  // under half an interval: the window stays open
  impl->GetStatistics(s);
  EXPECT_EQ(s.totalBytes, 3000u);
  impl->AddReceivedBytes(1000, now_);
  // Closes the window with 3000 + 1000 bytes over 2 s, hence the average of 2000 expected below.
  impl->UpdateStatistics(now_ + 2 * kSecond);
  impl->GetStatistics(s);
  EXPECT_EQ(s.totalBytes, 4000u);
  EXPECT_NEAR(s.averageThroughput, 2000.0, 1.0);
  EXPECT_GT(s.currentThroughput, 0.0);

  impl->ResetStatistics();
  // These bytes stay in the open window, so they show in the total while the average remains 0.
  impl->AddReceivedBytes(10, now_);
  impl->GetStatistics(s);
  EXPECT_EQ(s.totalBytes, 10u);
  EXPECT_EQ(s.averageThroughput, 0.0);
}

TEST_F(DownloaderImplTest, TierTwoRegistry) {
  auto impl = Make();
  crv::log::testing::CapturingSink sink;
  std::string path = "data/a.bin";
  EXPECT_EQ(impl->TierTwoFlags(path), 0u);
  impl->EnableTierTwoNoCache(path);
  // The second call finds the path known: the flags stay 6 and no further line is logged.
  impl->EnableTierTwoNoCache(path);
  EXPECT_EQ(impl->TierTwoFlags(path), 6u);
  size_t logged = 0;
  for (const auto& line : sink.Lines())
    logged += line.text.find("Enabled Tier two no cache method: /data/a.bin") != std::string::npos;
  EXPECT_EQ(logged, 1u);
}

TEST_F(DownloaderImplTest, TheFallbackSummaryIsWrittenOnlyAfterFallbackWork) {
  crv::log::testing::CapturingSink analytic(0, "analytic");
  // The engine's destructor would write the summary, but with no fallback work it writes nothing.
  Make().reset();
  EXPECT_TRUE(analytic.Lines().empty());
  {
    auto impl = Make();
    impl->AddFetcher("http", StandInFetcher());
    auto set = std::static_pointer_cast<StandardDownloadServerSet>(impl->GetServerSet(nullptr));
    // The `true` marks a fallback server; only the bytes of such servers enter totalbytes.
    set->Add(DownloadServerInfo{URL::FromCString("http://127.0.0.1:1/"), 0, true, -1});
    ASSERT_TRUE(RunUntil(*network_, [&] { return set->AllReady(); }));
    // Writes the meter directly instead of fetching. The host entry exists only after the lookup,
    // hence the wait above.
    set->Servers()[0]->hosts.front().meter.bytes = 777;
    // Two calls are enough to get the summary written, although tier1Failed stays 0.
    impl->CountFallbackCall();
    impl->CountFallbackCall();
  }
  // The block above has ended, so the engine is destroyed and its summary is already captured.
  std::string summary;
  for (const auto& line : analytic.Lines())
    if (line.text.find("|summary=fallback") != std::string::npos) summary = line.text;
  EXPECT_EQ(summary,
            "level=info|subsystem=Downloader|summary=fallback|success=0|totalbytes=777|totalcalls=2|tier2Failed=0"
            "|diffMD5other=0|diffMD5same=0|sameMD5other=0|sameMD5same=0|tier1Failed=0");
}

}  // namespace
}  // namespace qhl
