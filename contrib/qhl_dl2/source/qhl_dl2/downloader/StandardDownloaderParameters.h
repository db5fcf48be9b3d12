#pragma once
// The creation record of a standard downloader with its defaults. Durations
// are nanoseconds of the steady clock.

#include <cstdint>

#include "qhl_dl2/shared/BackoffState.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

class Network;
class ProxyInfoService;
class DownloadListener;

enum StandardDownloaderFetchers : uint32_t {
  FETCHERS_HTTP = 1,   // an HTTP fetcher for "http"
  FETCHERS_HTTPS = 2,  // one for "https" over a TLS network
};

enum StandardDownloaderEventAnalysis : uint32_t {
  EVENT_ANALYSIS_ENABLED = 1,
};

struct StandardDownloaderParameters {
  static constexpr Duration kMinUpdateInterval = 10 * kNanosecondsPerMillisecond;
  static constexpr uint32_t kMaxHostsPerDownload = 4;

  // Shared, not owned: the service must be held by a std::shared_ptr.
  ProxyInfoService* proxyService = nullptr;
  bool noProxy = false;
  // Required; must be held by a std::shared_ptr.
  Network* network = nullptr;
  uint32_t fetchers = 0;
  uint32_t eventAnalysis = 0;
  Duration updateInterval = 1 * kNanosecondsPerSecond;
  uint32_t lagThreshold = 16384;
  Duration softStartTimeout = 5 * kNanosecondsPerSecond;
  Duration hardStartTimeout = 15 * kNanosecondsPerSecond;
  Duration softDeliveryTimeout = 3 * kNanosecondsPerSecond;
  Duration hardDeliveryTimeout = 30 * kNanosecondsPerSecond;
  double serverErrorPenalty = 10.0;
  double protocolErrorPenalty = 2.0;
  double notFoundPenalty = 5.0;
  double networkErrorPenalty = 1.0;
  Duration hostExclusionTime = 10 * kNanosecondsPerSecond;
  Duration retryWindow = 10 * kNanosecondsPerSecond;
  uint32_t maxFetchesPerHost = 3;
  Duration hostStatisticsLifetime = 86400 * kNanosecondsPerSecond;
  uint32_t hostsPerDownload = 2;
  uint32_t maxAttempts = 5;
  uint32_t attemptsPerHost = 5;
  Duration stallTime = 5 * kNanosecondsPerSecond;
  bool proxyBypass = false;
  Duration hostUpdateInterval = 300 * kNanosecondsPerSecond;  // 0 disables the host update
  BackoffParameters backoff;                                  // 5 s base, 120 s maximum, 900 s reset
  // A first listener; the downloader takes ownership.
  DownloadListener* listener = nullptr;
  // The connection limits of the fetchers the downloader makes: connections
  // to one host reached directly, and in all (also to one proxy host), and
  // how many of one host's may be connecting at once.
  uint32_t maxConnectionsPerHost = 2;
  uint32_t maxConnections = 10;
  uint32_t maxConnectingPerHost = 1;

  // The values the engine runs with: the tick no faster than every 10 ms, at
  // most four hosts per download.
  Duration EffectiveUpdateInterval() const {
    return updateInterval < kMinUpdateInterval ? kMinUpdateInterval : updateInterval;
  }
  uint32_t EffectiveHostsPerDownload() const {
    return hostsPerDownload > kMaxHostsPerDownload ? kMaxHostsPerDownload : hostsPerDownload;
  }
};

}  // namespace qhl
