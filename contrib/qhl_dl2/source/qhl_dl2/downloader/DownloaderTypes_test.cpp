/*
 * Pins the text forms, default values and clamping of the downloader's public types, so that a
 * change to one of them shows up as a failed test.
 */
#include <gtest/gtest.h>

#include "qhl_dl2/downloader/DownloadError.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/StandardDownloaderParameters.h"

namespace qhl {
namespace {

TEST(DownloaderTypesTest, TextForms) {
  EXPECT_STREQ(DownloadErrorToString(DOWNLOAD_OK), "DOWNLOAD_OK");
  EXPECT_STREQ(DownloadErrorToString(DOWNLOAD_ERR_NOT_AVAILABLE), "DOWNLOAD_ERR_NOT_AVAILABLE");
  // A value without a name still gives a printable string rather than null.
  EXPECT_STREQ(DownloadErrorToString(static_cast<DownloadError>(9)), "NET_ERR_<unknown>");
  EXPECT_STREQ(DownloadRequestTypeToString(DOWNLOAD_REQ_SIZE), "DOWNLOAD_REQ_SIZE");
  // Flags are joined from the lowest bit up: 1 is retry, 2 disable-host-racing, 4 dynamic. So 5 =
  // 1 + 4 gives "retry|dynamic", and no bits at all gives "none".
  struct {
    uint8_t flags;
    const char* text;
  } cases[] = {{0, "none"}, {1, "retry"}, {5, "retry|dynamic"}, {7, "retry|disable-host-racing|dynamic"}};
  for (const auto& c : cases) EXPECT_EQ(DownloadRequestFlagsToString(c.flags), c.text);
}

TEST(DownloaderTypesTest, ParameterDefaults) {
  StandardDownloaderParameters p;
  // Durations count nanoseconds; this factor lets the expectations below read in seconds.
  constexpr Duration s = kNanosecondsPerSecond;
  EXPECT_EQ(p.proxyService, nullptr);
  EXPECT_FALSE(p.noProxy);
  EXPECT_EQ(p.network, nullptr);
  EXPECT_EQ(p.fetchers, 0u);
  EXPECT_EQ(p.eventAnalysis, 0u);
  EXPECT_EQ(p.updateInterval, 1 * s);
  EXPECT_EQ(p.lagThreshold, 16384u);
  EXPECT_EQ(p.softStartTimeout, 5 * s);
  EXPECT_EQ(p.hardStartTimeout, 15 * s);
  EXPECT_EQ(p.softDeliveryTimeout, 3 * s);
  EXPECT_EQ(p.hardDeliveryTimeout, 30 * s);
  EXPECT_EQ(p.serverErrorPenalty, 10.0);
  EXPECT_EQ(p.protocolErrorPenalty, 2.0);
  EXPECT_EQ(p.notFoundPenalty, 5.0);
  EXPECT_EQ(p.networkErrorPenalty, 1.0);
  EXPECT_EQ(p.hostExclusionTime, 10 * s);
  EXPECT_EQ(p.retryWindow, 10 * s);
  EXPECT_EQ(p.maxFetchesPerHost, 3u);
  EXPECT_EQ(p.hostStatisticsLifetime, 86400 * s);
  EXPECT_EQ(p.hostsPerDownload, 2u);
  EXPECT_EQ(p.maxAttempts, 5u);
  EXPECT_EQ(p.attemptsPerHost, 5u);
  EXPECT_EQ(p.stallTime, 5 * s);
  EXPECT_FALSE(p.proxyBypass);
  EXPECT_EQ(p.hostUpdateInterval, 300 * s);
  EXPECT_EQ(p.backoff.base, 5 * s);
  EXPECT_EQ(p.backoff.maximum, 120 * s);
  EXPECT_EQ(p.backoff.reset, 900 * s);
  EXPECT_EQ(p.listener, nullptr);
}

// The fields keep what was assigned and only the Effective... accessors apply the bounds, so code
// that reads a field directly sees the unclamped value.
TEST(DownloaderTypesTest, EffectiveValuesAreClamped) {
  StandardDownloaderParameters p;
  // Both values are out of bounds: 1 ms is raised to the floor of 10 ms, and 9 hosts are cut to 4.
  p.updateInterval = kNanosecondsPerMillisecond;
  p.hostsPerDownload = 9;
  EXPECT_EQ(p.EffectiveUpdateInterval(), 10 * kNanosecondsPerMillisecond);
  EXPECT_EQ(p.EffectiveHostsPerDownload(), 4u);
  // Values within the bounds, 20 ms and 3 hosts, come back unchanged.
  p.updateInterval = 20 * kNanosecondsPerMillisecond;
  p.hostsPerDownload = 3;
  EXPECT_EQ(p.EffectiveUpdateInterval(), 20 * kNanosecondsPerMillisecond);
  EXPECT_EQ(p.EffectiveHostsPerDownload(), 3u);
}

}  // namespace
}  // namespace qhl
