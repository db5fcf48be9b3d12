#pragma once
// qhl::StandardDownloaderImpl: the engine behind the standard downloader.
// This part holds its registries (fetchers, listeners, server sets), the
// server and stall notices, the statistics, the tier-two path registry and
// the fallback summary written when the engine goes away.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "downloader/DownloadListener.h"
#include "downloader/DownloadStatistics.h"
#include "downloader/StandardDownloadServerSet.h"
#include "downloader/StandardDownloaderParameters.h"
#include "downloader/StandardEventAnalyzer.h"
#include "shared/ThroughputMeter.h"
#include "shared/TimerService.h"

namespace qhl {

class StandardDownloaderImpl : public DownloadServerSetOwner,
                               public std::enable_shared_from_this<StandardDownloaderImpl> {
 public:
  struct Services {
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<NetworkResolver> resolver;
    std::shared_ptr<ProxyInfoService> proxyService;  // may be empty
    TimerService* timers = nullptr;
  };
  using Clock = StandardEventAnalyzer::Clock;

  StandardDownloaderImpl(Services services, const StandardDownloaderParameters& parameters,
                         IStandardCountermeasure* countermeasure, Clock clock = SteadyNow);
  ~StandardDownloaderImpl() override;

  // Registries; any thread.
  void AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher);
  std::shared_ptr<Fetcher> GetFetcher(const char* scheme) override;
  void AddListener(std::shared_ptr<DownloadListener> listener);
  // Made on first use; null means "default".
  std::shared_ptr<DownloadServerSet> GetServerSet(const char* name);
  std::shared_ptr<StandardDownloadServerSet> FindServerSet(const std::string& name);

  // Server notices; dispatcher thread.
  void OnServerUpdate(detail::DlServerInfo& server, DownloadError error) override;
  void ClearServersReady() override;

  // Steps of the tick; dispatcher thread.
  void UpdateStallNotices(TimePoint now, bool anyStalled);
  void UpdateHosts(TimePoint now);
  void UpdateStatistics(TimePoint now);

  // Statistics; any thread.
  void AddReceivedBytes(uint64_t bytes, TimePoint now);
  void GetStatistics(DownloadStatistics& out);
  void ResetStatistics();

  // Tier-two registry; dispatcher thread.
  void EnableTierTwoNoCache(std::string& path);
  uint32_t TierTwoFlags(const std::string& path) const;
  void CountFallbackCall() { ++fallbackCalls_; }

  StandardEventAnalyzer& Analyzer() { return analyzer_; }
  const StandardDownloaderParameters& Parameters() const { return parameters_; }

  void LogFallbackSummary();

 private:
  std::vector<std::shared_ptr<StandardDownloadServerSet>> SetsCopy();

  mutable std::mutex registryMutex_;
  Services services_;
  StandardDownloaderParameters parameters_;
  Clock clock_;

  std::vector<std::shared_ptr<DownloadListener>> listeners_;
  std::vector<std::pair<std::string, std::shared_ptr<Fetcher>>> fetchers_;
  std::vector<std::shared_ptr<StandardDownloadServerSet>> sets_;
  bool serversReady_ = false;

  std::mutex statisticsMutex_;
  ThroughputMeter meter_;
  TimePoint windowStart_ = 0;  // 0: not started
  uint64_t windowBytes_ = 0;

  TimePoint stallStart_ = 0;
  bool stalled_ = false;
  TimePoint lastHostUpdate_ = 0;

  StandardEventAnalyzer analyzer_;
  std::map<std::string, uint32_t> tierTwo_;
  uint64_t fallbackCalls_ = 0;
};

}  // namespace qhl
