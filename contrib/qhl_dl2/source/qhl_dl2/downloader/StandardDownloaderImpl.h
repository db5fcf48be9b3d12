#pragma once
// qhl::StandardDownloaderImpl: the engine behind the standard downloader. It
// accepts downloads, keeps them in its active, pending and retired lists and
// drives them with a periodic tick (StandardDownloaderScheduler.cpp); each
// download is an ActiveDownload (ActiveDownload.h). Besides: the registries
// of fetchers, listeners and server sets, the server and stall notices, the
// statistics, the tier-two path registry and the fallback summary written
// when the engine goes away.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/lock/RefPtr.h"
#include "qhl_dl2/downloader/DownloadListener.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/DownloadSink.h"
#include "qhl_dl2/downloader/DownloadStatistics.h"
#include "qhl_dl2/downloader/StandardDownloadServerSet.h"
#include "qhl_dl2/downloader/StandardDownloaderParameters.h"
#include "qhl_dl2/downloader/StandardEventAnalyzer.h"
#include "qhl_dl2/shared/ActionFreeList.h"
#include "qhl_dl2/shared/ThroughputMeter.h"
#include "qhl_dl2/shared/TimerService.h"

namespace qhl {

class StandardDownloaderImpl : public DownloadServerSetOwner,
                               public std::enable_shared_from_this<StandardDownloaderImpl> {
 public:
  struct Services {
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<NetworkResolver> resolver;
    std::shared_ptr<ProxyInfoService> proxyService;  // may be empty
    std::shared_ptr<TimerService> timers;
    // Where the server sets draw their chances; tests make it exact.
    StandardDownloadServerSet::RandomSource random = StandardDownloadServerSet::DefaultRandom();
  };
  using Clock = StandardEventAnalyzer::Clock;

  class ActiveDownload;
  class ActiveDownloadContainer;
  class PendingQueue;
  struct FetchOperation;

  // One counted reference to a download (the fetch sink's own count).
  class DownloadRef {
   public:
    DownloadRef() = default;
    explicit DownloadRef(ActiveDownload* download);
    DownloadRef(const DownloadRef& other);
    DownloadRef(DownloadRef&& other) noexcept;
    DownloadRef& operator=(DownloadRef other) noexcept;
    ~DownloadRef();
    ActiveDownload* Get() const { return download_; }
    ActiveDownload* operator->() const { return download_; }
    explicit operator bool() const { return download_ != nullptr; }

   private:
    ActiveDownload* download_ = nullptr;
  };
  using DownloadList = std::list<DownloadRef>;

  StandardDownloaderImpl(Services services, const StandardDownloaderParameters& parameters,
                         IStandardCountermeasure* countermeasure, Clock clock = SteadyNow);
  ~StandardDownloaderImpl() override;

  // Downloads; any thread.
  uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError& error, Action&& completion);
  void Cancel(uint64_t id);
  void CancelSet(const char* name);
  void Shutdown();
  // False when the dispatcher refused the request; the completion is dropped.
  bool Shutdown(Action&& completion);
  // Schedules the next tick unless one is scheduled.
  void Update();

  // Scheduling; dispatcher thread.
  void OnTick();
  void CheckTimeouts(ActiveDownload& download, TimePoint now, bool& stalled);
  void StartFetch(ActiveDownload& download, TimePoint now);
  // The steps of StartFetch. The per-host byte cap of a throughput limit;
  // `count` drops to 0 while the limit is exceeded.
  uint64_t ThroughputCap(ActiveDownload& download, StandardDownloadServerSet& set, uint32_t& count);
  // False (the download failed when nothing is left running) once the
  // download has used its attempts; *limit is the number it may use.
  bool WithinAttemptLimit(ActiveDownload& download, uint32_t usable, uint32_t* limit);
  // The request type and the range still to fetch; false after failing the download.
  bool PlanFetch(ActiveDownload& download, uint64_t cap, FetchRequest& fetch, uint64_t& offset, uint64_t& size);
  // Starts one fetch on the host; false when no further host is to be tried.
  bool StartFetchOnHost(ActiveDownload& download, detail::DlHostInfo& host, FetchRequest& fetch, uint32_t flags,
                        uint64_t offset, uint64_t size, uint32_t limit);
  // A fetch to a proxied server's host names its whole URL (scheme given) to the proxy.
  static void RouteThroughProxy(const detail::DlServerInfo& server, FetchRequest& fetch);
  // Starts `fetch` on the server's fetcher; its sink alone sees how it ends. 0 when none was started.
  static uint64_t SendFetch(detail::DlServerInfo& server, const FetchRequest& fetch, FetchSink* sink);
  // Up to 4 hosts in `hosts`; `usable` is how many hosts could serve it at all.
  DownloadError SelectHosts(ActiveDownload& download, TimePoint now, detail::DlHostInfo** hosts, uint32_t& count,
                            uint32_t& usable);
  void Activate(ActiveDownload& download);
  void StartPending();
  void DoCancel(uint64_t id);
  void DoCancelSet(const std::string& name);

  // Connections opened ahead of downloads (StandardDownloaderPreconnect.cpp).
  // Any thread.
  void Preconnect(const char* serverSet, uint32_t connectionsPerHost);
  // Dispatcher thread: asks the fetchers for the set's likely hosts, and
  // keeps the wish while some of its servers are still being looked up.
  void DoPreconnect(const std::string& name, uint32_t connectionsPerHost);
  // Dispatcher thread: the wishes of the set a server that became known is in.
  void PreconnectWaiting(const detail::DlServerInfo& server);
  void DoShutdown(Action&& completion);

  // The lists a download is in; dispatcher thread.
  void MoveToActive(ActiveDownload& download);
  void MoveToPending(ActiveDownload& download);
  void RemoveFromQueues(ActiveDownload& download);
  void AddRetired(ActiveDownload& download);
  void RemoveRetired(ActiveDownload& download);
  size_t ActiveCount() const { return active_.size(); }
  size_t PendingCount() const;
  size_t RetiredCount() const { return retired_.size(); }

  TimePoint Now() const { return clock_(); }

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
  bool HasProxyService() const { return services_.proxyService != nullptr; }
  const StandardDownloaderParameters& Parameters() const { return parameters_; }

  void LogFallbackSummary();

 private:
  std::vector<std::shared_ptr<StandardDownloadServerSet>> SetsCopy();
  void Refuse(uint64_t id, DownloadSink* sink, DownloadError& error, Action&& completion,
              DownloadError reason = DOWNLOAD_ERR_INVALID_ARGUMENT);
  // Fails a download and cancels the fetches it still has.
  void CancelDownload(ActiveDownload& download);
  DownloadRef FindQueued(uint64_t id, DownloadList& list);
  // The pending group of a download: its set, or none for one that must be
  // asked about in any case.
  const void* PendingGroup(ActiveDownload& download);
  // Every eligible host of the set (at least one) has more running fetches
  // than a host may have: no download of the set can get a host now.
  bool AllHostsBusy(StandardDownloadServerSet& set);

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

  Corvanta::Lock::RefPtr<ActiveDownloadContainer> container_;
  DownloadList active_;
  std::unique_ptr<PendingQueue> pending_;
  // While pending downloads are being started, those that find no host wait
  // here, so that each is asked once per pass.
  bool startingPending_ = false;
  std::vector<DownloadRef> returned_;
  DownloadList retired_;
  std::atomic<uint64_t> nextId_{1};
  // Set by a shut-down request: later downloads are refused at once instead
  // of waiting for fetchers that are gone.
  std::atomic<bool> shutDown_{false};
  std::atomic<uint32_t> ticks_{0};
  ActionFreeListAllocator<2> tickActions_;

  StandardEventAnalyzer analyzer_;
  std::map<std::string, uint32_t> tierTwo_;
  // Sets whose servers were not all known when connections were asked for;
  // dispatcher thread.
  std::map<std::string, uint32_t> preconnectWaiting_;
  uint64_t fallbackCalls_ = 0;
};

}  // namespace qhl
