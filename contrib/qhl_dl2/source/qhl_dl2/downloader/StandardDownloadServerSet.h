#pragma once
// qhl::StandardDownloadServerSet: servers, their hosts, and the choice of
// hosts for each download.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "qhl_dl2/downloader/DlRecords.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/DownloadServerSet.h"
#include "qhl_dl2/downloader/DownloadServerSetOwner.h"
#include "qhl_dl2/net/NetworkResolver.h"
#include "qhl_dl2/proxy/ProxyInfoService.h"
#include "qhl_dl2/shared/Dispatcher.h"
#include "qhl_dl2/shared/ThroughputMeter.h"

namespace qhl {

class StandardDownloadServerSet : public DownloadServerSet {
 public:
  // Where host selection draws its chances; tests replace them.
  struct RandomSource {
    std::function<int()> explore;                // rand()-like; 0 modulo 10 re-measures a host
    std::function<uint64_t()> wallMicroseconds;  // seeds the ordering
  };
  static RandomSource DefaultRandom();

  struct Parameters {
    std::string name = "default";
    std::weak_ptr<DownloadServerSetOwner> owner;
    std::weak_ptr<Dispatcher> dispatcher;
    std::weak_ptr<ProxyInfoService> proxyService;
    std::weak_ptr<NetworkResolver> resolver;
    uint32_t hostsPerDownload = 2;
    uint32_t largeRequestThreshold = 16384;
    uint32_t maxFetchesPerHost = 3;
    Duration hostStatisticsLifetime = 86400 * kNanosecondsPerSecond;
    BackoffParameters backoff;
    bool noExploration = false;
    RandomSource random = DefaultRandom();
  };

  static std::shared_ptr<StandardDownloadServerSet> Create(Parameters parameters);
  explicit StandardDownloadServerSet(Parameters parameters);
  ~StandardDownloadServerSet() override;

  using DownloadServerSet::Add;
  DownloadError Add(const DownloadServerInfo& server, unsigned long& hostCount, DownloadError& error,
                    Action&& completion) override;
  const char* GetName() const override { return parameters_.name.c_str(); }
  bool SetThroughputLimit(double bytesPerSecond) override;
  double GetThroughputLimit() const override;
  void ClearThroughputLimit() override;
  bool HasThroughputLimit() const;
  double CurrentRate() const;

  // Host selection; dispatcher thread. 0 or DOWNLOAD_ERR_NOT_AVAILABLE.
  DownloadError SelectHosts(const DownloadRequest& request, TimePoint now, detail::DlHostInfo** hosts,
                            uint32_t& written, uint32_t& candidateTotal, uint32_t maximum, bool fallbackMode,
                            detail::DlHostInfo* const* skip, uint32_t skipCount);
  void ReportBrokenData(const DownloadRequest& request);
  // The hosts the next downloads of the set may be given: every untested
  // one and the best scored one of the first level that has any, fallback
  // servers aside. Dispatcher thread.
  std::vector<detail::DlHostInfo*> LikelyHosts(TimePoint now);

  void Feed(uint32_t bytes, TimePoint now);
  void UpdateHosts(bool includeProxied, bool proxiedOnly);
  bool AllReady() const;
  unsigned ServerCount() const;
  unsigned FallbackServerCount() const;
  unsigned HostCount() const;
  // Counted references to the servers, in order of addition.
  std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>> Servers() const;
  const Parameters& GetParameters() const { return parameters_; }

  struct Candidates {
    int32_t level = INT32_MIN;
    bool found = false;  // some server had a level within the bound
    uint32_t scored = 0;
    std::vector<detail::DlHostInfo*> untested;
    uint32_t busy = 0;
    uint32_t penalized = 0;
    detail::DlHostInfo* best = nullptr;
    double bestScore = 0.0;
    uint32_t Total() const { return scored + busy + static_cast<uint32_t>(untested.size()); }
  };
  Candidates CollectCandidates(const DownloadRequest& request,
                               const std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>>& servers,
                               int32_t highest, TimePoint now, detail::DlHostInfo* const* skip, uint32_t skipCount,
                               bool allowPenalized);
  // The candidates of the highest level that offers any.
  Candidates CollectFromTopLevel(const DownloadRequest& request,
                                 const std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>>& servers,
                                 TimePoint now, detail::DlHostInfo* const* skip, uint32_t skipCount,
                                 bool allowPenalized);
  double ScoreHost(detail::DlHostInfo& host, TimePoint now, bool allowPenalized);
  void OrderCandidates(std::vector<detail::DlHostInfo*>& chosen, detail::DlHostInfo* best,
                       const std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>>& allServers);

 private:
  struct InitJob;
  struct UpdateJob;
  void ReportBrokenDataLocked(const DownloadRequest& request);
  void Resolve(const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server, std::function<void(DownloadError)> done);

  Parameters parameters_;
  mutable std::mutex serverMutex_;
  std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>> servers_;
  uint32_t pendingInits_ = 0;

  mutable std::mutex meterMutex_;
  bool limitSet_ = false;
  double limit_ = 0.0;
  ThroughputMeter meter_;
  TimePoint lastFeed_ = 0;
  uint64_t bytesFed_ = 0;
};

}  // namespace qhl
