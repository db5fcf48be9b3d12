// Repeated downloads of one range against real hosts: pinning to one host,
// the transparent-proxy pattern when a repeat comes from elsewhere with the
// same bytes, and the move to fallback servers.

#include <gtest/gtest.h>

#include <string>

#include "base/lock/RefPtr.h"
#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_dl2/testsupport/CdnCluster.h"
#include "qhl_dl2/testsupport/DownloadTestbed.h"
#include "qhl_dl2/testsupport/LogMatch.h"

namespace qhl {
namespace {

using testing::CdnCluster;
using testing::CollectingSink;
using testing::DownloadTestbed;
using testing::Logged;
using testing::PatternBytes;

constexpr uint64_t kFile = 1024 * 1024;
constexpr uint64_t kOffset = 5000, kSize = 300000;

std::unique_ptr<CdnCluster> StartHosts(int n) {
  CdnCluster::Options o;
  o.hosts = n;
  o.files = {{"data/f.bin", kFile}};
  std::string error;
  auto cluster = CdnCluster::Start(o, &error);
  EXPECT_TRUE(cluster) << error;
  return cluster;
}

DownloadRequest Retry() {
  DownloadRequest r = DownloadTestbed::Request("data/f.bin", kOffset, kSize);
  r.flags = DOWNLOAD_FLAG_RETRY;
  return r;
}

std::string DownloadOnce(DownloadTestbed& bed, const DownloadRequest& request) {
  Corvanta::Lock::RefPtr<CollectingSink> sink(new CollectingSink);
  auto download = bed.Start(request, sink.Get());
  EXPECT_TRUE(bed.Finish({download}));
  EXPECT_EQ(download->error, DOWNLOAD_OK);
  EXPECT_TRUE(sink->faults.empty()) << sink->faults.front();
  EXPECT_TRUE(sink->bytes == PatternBytes(kFile).substr(request.offset, request.size)) << "bytes differ from the file";
  // A retry is served by the one host it is pinned to.
  if (request.flags & DOWNLOAD_FLAG_RETRY) {
    EXPECT_EQ(sink->hosts.size(), 1u);
  }
  return sink->hosts.empty() ? "" : sink->hosts.front();
}

TEST(DownloaderRetryE2E, ARepeatServedByAnotherHostWithTheSameBytesIsReported) {
  auto cluster = StartHosts(2);
  ASSERT_TRUE(cluster);
  crv::log::testing::CapturingSink log;
  crv::log::testing::CapturingSink analytic(0, "analytic");
  auto p = DownloadTestbed::FastParameters();
  p.eventAnalysis = EVENT_ANALYSIS_ENABLED;
  p.retryWindow = 60 * kNanosecondsPerSecond;  // the first host stays blamed for the second attempt
  DownloadTestbed bed(p);
  ASSERT_TRUE(bed.Ok());
  ASSERT_TRUE(bed.AddServers(nullptr, cluster->Urls()));

  std::string first = DownloadOnce(bed, Retry());
  std::string second = DownloadOnce(bed, Retry());
  EXPECT_NE(first, second) << "the host that served the range was asked again";
  EXPECT_TRUE(Logged(log, "Downloader", "Selected as a bad server"));

  std::string report;
  for (const auto& line : analytic.Lines())
    if (line.text.find("|pattern=transparentProxy") != std::string::npos) report = line.text;
  EXPECT_NE(report.find("|path=data/f.bin"), std::string::npos) << report;
  EXPECT_NE(report.find("|offset=" + std::to_string(kOffset) + "|size=" + std::to_string(kSize)), std::string::npos)
      << report;
  EXPECT_NE(report.find("|status=FLAGGED|host_one=" + second + "|host_two=" + first + "|fallback=false"),
            std::string::npos)
      << report;
  // Both went out in the no-cache form: the range repeated in the query, which
  // is sent percent-encoded.
  cluster->Host(0).WaitForAccessLog(1);
  cluster->Host(1).WaitForAccessLog(1);
  EXPECT_EQ(cluster->CountRequests("?offset=" + std::to_string(kOffset) + "&size=" + std::to_string(kSize)), 2u);
}

TEST(DownloaderRetryE2E, ARepeatOnASetWithFallbackServersMovesThePathToThem) {
  auto cluster = StartHosts(2);
  ASSERT_TRUE(cluster);
  crv::log::testing::CapturingSink log;
  crv::log::testing::CapturingSink analytic(0, "analytic");
  {
    auto p = DownloadTestbed::FastParameters();
    p.eventAnalysis = EVENT_ANALYSIS_ENABLED;
    DownloadTestbed bed(p);
    ASSERT_TRUE(bed.Ok());
    ASSERT_TRUE(
        bed.AddServers(nullptr, std::vector<DownloadServerInfo>{{URL::FromString(cluster->Url(0)), 0, false, -1},
                                                                {URL::FromString(cluster->Url(1)), 0, true, -1}}));
    const std::string primary = cluster->Host(0).Address() + ":" + std::to_string(cluster->Host(0).Port());
    const std::string fallback = cluster->Host(1).Address() + ":" + std::to_string(cluster->Host(1).Port());

    // Two retries outside fallback mode with the same bytes: the path moves.
    EXPECT_EQ(DownloadOnce(bed, Retry()), primary);
    EXPECT_EQ(DownloadOnce(bed, Retry()), primary);
    EXPECT_TRUE(Logged(log, "Downloader", "Enabled Tier two no cache method: /data/f.bin"));

    // Later downloads of the path go to the fallback server, in the no-cache form.
    EXPECT_EQ(DownloadOnce(bed, DownloadTestbed::Request("data/f.bin", 0, 1000)), fallback);
    EXPECT_TRUE(Logged(log, "Downloader", "Download by using fallback server: " + fallback));
    EXPECT_NE(cluster->Host(1).WaitForAccessLog(1).find("?offset=0&size=1000"), std::string::npos);
    ASSERT_TRUE(bed.ShutDown());
  }
  std::string summary;
  for (const auto& line : analytic.Lines())
    if (line.text.find("|summary=fallback") != std::string::npos) summary = line.text;
  EXPECT_NE(summary.find("|summary=fallback|success=0|totalbytes="), std::string::npos) << summary;
  EXPECT_NE(summary.find("|totalcalls=1|tier2Failed=0|diffMD5other=0|diffMD5same=0|sameMD5other=0|sameMD5same=0"
                         "|tier1Failed=1"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace qhl
