// Ending downloads from outside while their bytes flow: cancelling one, a
// whole set, shutting the downloader down; failing when no host can serve;
// stall notices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "qhl_dl2/testsupport/CdnCluster.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"

namespace qhl {
namespace {

using testing::BlackHoleHost;
using testing::CdnCluster;
using testing::CollectingSink;
using testing::DownloadTestbed;
using testing::PatternBytes;
using testing::RunUntil;
using testing::ScriptedHosts;

constexpr uint64_t kFile = 1024 * 1024;  // about 6 s from the slow host: never done before it is ended

// Equal strings and an empty part pass too, so a test that needs delivered bytes must wait for
// them itself.
bool IsPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Cancels one download in mid-transfer. Both the completion and the sink must report the cancel,
// and the bytes delivered before it must be an unbroken start of the file.
TEST(DownloaderControlE2E, CancelMidTransferEndsTheDownloadOnce) {
  ScriptedHosts hosts;
  std::string slow = hosts.Url("slow", kFile);
  ASSERT_TRUE(hosts.Ok());
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {slow}));
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  auto download = bed.Start(DownloadTestbed::Request("f.bin", 0, kFile), sink.Get());
  // Waiting for 16384 bytes makes sure the cancel meets a download that has begun and is
  // delivering, not one still waiting for its host.
  ASSERT_TRUE(RunUntil(
      bed.Net(), [&] { return sink->bytes.size() >= 16384; }, DownloadTestbed::kLimit));
  bed.Get().Cancel(download->id);
  ASSERT_TRUE(bed.Finish({download}));
  EXPECT_EQ(download->error, DOWNLOAD_CANCELED);
  EXPECT_EQ(sink->error, DOWNLOAD_CANCELED);
  bed.Get().Cancel(download->id);  // already ended: nothing happens
  // The condition never holds, so this keeps the dispatcher running for the whole 100 ms. A second
  // End, from either cancel, would have time to arrive before the count below is checked.
  RunUntil(
      bed.Net(), [] { return false; }, 100 * kNanosecondsPerMillisecond);
  EXPECT_EQ(sink->ends, 1u);
  EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
  // Fewer bytes than the file show that the cancel cut the transfer short.
  EXPECT_LT(sink->bytes.size(), kFile);
  EXPECT_TRUE(IsPrefix(sink->bytes, PatternBytes(kFile)));
}

// Two downloads use the slow set and one the fast set. Cancelling the slow set must end the first
// two and leave the third to deliver its whole file.
TEST(DownloaderControlE2E, CancelSetEndsOnlyThatSetsDownloads) {
  CdnCluster::Options o;
  o.files = {{"data/f.bin", kFile}};
  std::string error;
  auto cluster = CdnCluster::Start(o, &error);
  ASSERT_TRUE(cluster) << error;
  ScriptedHosts hosts;
  std::string slow = hosts.Url("slow", kFile);
  ASSERT_TRUE(hosts.Ok());
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers("slow", {slow}));
  ASSERT_TRUE(bed.AddServers("fast", {cluster->Url(0)}));

  std::vector<Corvanta::Lock::RefPtr<CollectingSink>> sinks;
  std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
  // The set's name is a temporary: the download must not keep the caller's text.
  for (std::string set : {"slow", "slow", "fast"}) {
    sinks.emplace_back(new CollectingSink);
    downloads.push_back(bed.Start(DownloadTestbed::Request("data/f.bin", 0, kFile, set.c_str()), sinks.back().Get()));
  }
  // Only the slow downloads are waited for. The fast one may still be running or already be done
  // when the set is cancelled, and must end with DOWNLOAD_OK either way.
  ASSERT_TRUE(RunUntil(
      bed.Net(), [&] { return !sinks[0]->bytes.empty() && !sinks[1]->bytes.empty(); }, DownloadTestbed::kLimit));
  bed.Get().CancelSet("slow");
  ASSERT_TRUE(bed.Finish(downloads));
  const std::string file = PatternBytes(kFile);
  for (int i : {0, 1}) {
    EXPECT_EQ(downloads[i]->error, DOWNLOAD_CANCELED);
    EXPECT_TRUE(IsPrefix(sinks[i]->bytes, file));
  }
  EXPECT_EQ(downloads[2]->error, DOWNLOAD_OK);
  EXPECT_TRUE(sinks[2]->bytes == file);
  for (const auto& sink : sinks) {
    EXPECT_EQ(sink->ends, 1u);
    EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
  }
}

// Shuts down with two downloads open on one slow host, one from the start of the file and one from
// its middle, offset 524288.
TEST(DownloaderControlE2E, ShutdownMidTransferCancelsEveryDownloadThenCompletes) {
  ScriptedHosts hosts;
  std::string slow = hosts.Url("slow", kFile);
  ASSERT_TRUE(hosts.Ok());
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {slow}));
  std::vector<Corvanta::Lock::RefPtr<CollectingSink>> sinks;
  std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
  for (uint64_t offset : {uint64_t{0}, kFile / 2}) {
    sinks.emplace_back(new CollectingSink);
    downloads.push_back(bed.Start(DownloadTestbed::Request("f.bin", offset), sinks.back().Get()));
  }
  // Only the first download is known to have bytes by now; the second must be cancelled whether or
  // not it has begun.
  ASSERT_TRUE(RunUntil(
      bed.Net(), [&] { return !sinks[0]->bytes.empty(); }, DownloadTestbed::kLimit));
  ASSERT_TRUE(bed.ShutDown());
  // No Finish comes between ShutDown and these checks, so every download must already have
  // completed by the time ShutDown returns.
  for (size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_TRUE(downloads[i]->done);
    EXPECT_EQ(downloads[i]->error, DOWNLOAD_CANCELED);
    EXPECT_EQ(sinks[i]->ends, 1u);
    EXPECT_TRUE(sinks[i]->faults.empty()) << sinks[i]->faults.front();
  }
}

// Notes the order in which downloads begin.
struct OrderedSink : CollectingSink {
  OrderedSink(std::vector<uint32_t>& order, uint32_t priority) : order(order), priority(priority) {}
  bool Begin(uint64_t id, const DownloadResource& r) override {
    order.push_back(priority);
    return CollectingSink::Begin(id, r);
  }
  // Belongs to the test and must outlive the sink, which is why the test declares the vector
  // before its sinks.
  std::vector<uint32_t>& order;
  uint32_t priority;
};

TEST(DownloaderControlE2E, DownloadsWaitingForABusyHostStartHighestPriorityFirst) {
  CdnCluster::Options o;
  o.files = {{"data/f.bin", kFile}};
  std::string error;
  auto cluster = CdnCluster::Start(o, &error);
  ASSERT_TRUE(cluster) << error;
  auto p = DownloadTestbed::FastParameters();
  p.maxFetchesPerHost = 0;  // one fetch at a time on the host: the others wait
  DownloadTestbed bed(p);
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {cluster->Url(0)}));
  std::vector<uint32_t> order;
  std::vector<Corvanta::Lock::RefPtr<OrderedSink>> sinks;
  std::vector<std::shared_ptr<DownloadTestbed::Pending>> downloads;
  // The lowest priority is started first on purpose: it keeps the host although higher ones arrive
  // while it runs, so priority decides only among those waiting.
  for (uint32_t priority : {0u, 1u, 5u, 5u, 3u}) {
    // The offset follows from the priority, so the check at the end can work out each sink's
    // expected bytes: priority 3 asks for 3000 up to 203000.
    DownloadRequest r = DownloadTestbed::Request("data/f.bin", priority * 1000, 200000);
    r.priority = priority;
    sinks.emplace_back(new OrderedSink(order, priority));
    downloads.push_back(bed.Start(r, sinks.back().Get()));
  }
  ASSERT_TRUE(bed.Finish(downloads));
  // The first takes the host at once; the rest queue and go by priority, equal
  // ones in the order they came.
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 5, 5, 3, 1}));
  const std::string file = PatternBytes(kFile);
  for (size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(downloads[i]->error, DOWNLOAD_OK);
    EXPECT_TRUE(sinks[i]->bytes == file.substr(sinks[i]->priority * 1000, 200000));
  }
}

// Hosts that can never serve: the download must fail with NOT_AVAILABLE
// rather than ask them again forever.
struct DeadEndCase {
  const char* mode;  // a scripted mode, or "black-hole"
  uint32_t maxAttempts;
};

class DeadEndE2E : public ::testing::TestWithParam<DeadEndCase> {};

TEST_P(DeadEndE2E, ASetOfOnlyBadHostsFailsWithNotAvailable) {
  ScriptedHosts hosts;
  BlackHoleHost hole;
  std::string mode = GetParam().mode;
  std::string url = mode == "black-hole" ? hole.Url() : hosts.Url(mode, kFile);
  ASSERT_TRUE(hosts.Ok());
  auto p = DownloadTestbed::FastParameters();
  // Modes whose attempts wait out time-outs get 2 or 1 attempts and the others 5, which keeps the
  // slow cases within the time Finish allows.
  p.maxAttempts = GetParam().maxAttempts;
  DownloadTestbed bed(p);
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {url}));
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  // The offset is not 0, so an answer that ignores the range and starts at the file's first byte
  // cannot pass for the requested one. No byte of it may reach the sink.
  auto download = bed.Start(DownloadTestbed::Request("f.bin", 4096, 65536), sink.Get());
  ASSERT_TRUE(bed.Finish({download})) << "still running: the bad host is asked again and again";
  EXPECT_EQ(download->error, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_EQ(sink->error, DOWNLOAD_ERR_NOT_AVAILABLE);
  EXPECT_TRUE(sink->bytes.empty());
  EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
}

INSTANTIATE_TEST_SUITE_P(Modes, DeadEndE2E,
                         ::testing::Values(DeadEndCase{"404", 5}, DeadEndCase{"503", 5}, DeadEndCase{"reset", 5},
                                           DeadEndCase{"ignore-range", 5},
                                           // each attempt waits out the hard start time-out
                                           DeadEndCase{"stall-head", 2},
                                           // each attempt waits out the connect time-outs
                                           DeadEndCase{"black-hole", 1}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           // Test names may hold only letters, digits and underscores, so
                           // "stall-head" becomes "mode_stall_head".
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return "mode_" + name;
                         });

// The host stops sending in the middle of the body. The listener must hear of the stall, and
// ending the stalled download must bring exactly one resumed notice.
TEST(DownloaderControlE2E, AStalledDownloadIsNoticedAndItsEndResumes) {
  ScriptedHosts hosts;
  std::string stalling = hosts.Url("stall-body", kFile);
  ASSERT_TRUE(hosts.Ok());
  DownloadTestbed bed;
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, {stalling}));
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  auto download = bed.Start(DownloadTestbed::Request("f.bin"), sink.Get());
  ASSERT_TRUE(RunUntil(
      bed.Net(), [&] { return bed.Notices().stalled > 0; }, DownloadTestbed::kLimit));
  // Nothing has ended the stall yet, so a resumed notice before the cancel would be wrong.
  EXPECT_EQ(bed.Notices().resumed, 0u);
  bed.Get().Cancel(download->id);
  ASSERT_TRUE(bed.Finish({download}));
  // The resumed notice may come after the download's own completion, so it needs a wait of its
  // own.
  ASSERT_TRUE(RunUntil(
      bed.Net(), [&] { return bed.Notices().resumed > 0; }, DownloadTestbed::kLimit));
  EXPECT_EQ(bed.Notices().resumed, 1u);
  EXPECT_TRUE(IsPrefix(sink->bytes, PatternBytes(kFile)));
}

}  // namespace
}  // namespace qhl
