/*
 * Keeps the engine's registries, turns server changes and stalls into listener notices, measures
 * throughput and writes the fallback summary at the end. Received bytes gather in an open window,
 * which the tick later folds into the meter. A server update may announce that all servers are
 * ready, and then gives pending downloads another try. Registry entries are added under one mutex
 * and statistics are kept under another; the stall state, the download lists and the tier-two map
 * have no lock and belong to the dispatcher thread.
 */
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"

#include "base/log/crv/AnalyticRecord.h"
#include "qhl_dl2/downloader/ActiveDownload.h"
#include "qhl_dl2/downloader/PendingQueue.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";
constexpr uint32_t kTierTwoFlags = 6;  // the no-cache form, plus fallback mode where there are fallback servers

}  // namespace

// The analyzer is given clock_, because the `clock` argument has been moved from by then. clock_
// must therefore stay declared before analyzer_.
StandardDownloaderImpl::StandardDownloaderImpl(Services services, const StandardDownloaderParameters& parameters,
                                               IStandardCountermeasure* countermeasure, Clock clock)
    : services_(std::move(services)),
      parameters_(parameters),
      clock_(std::move(clock)),
      container_(new ActiveDownloadContainer),
      pending_(std::make_unique<PendingQueue>()),
      analyzer_(parameters.eventAnalysis, clock_) {
  // The effective values replace the raw ones in the engine's copy, so later readers, such as
  // UpdateStatistics and GetServerSet, need not derive them again.
  parameters_.updateInterval = parameters.EffectiveUpdateInterval();
  parameters_.hostsPerDownload = parameters.EffectiveHostsPerDownload();
  // The engine keeps the listener in listeners_ alone. The test below reads the caller's
  // parameters because the copy is now empty.
  parameters_.listener = nullptr;
  analyzer_.SetCountermeasure(countermeasure);
  if (parameters.listener) listeners_.push_back(std::shared_ptr<DownloadListener>(parameters.listener));
}

StandardDownloaderImpl::~StandardDownloaderImpl() {
  LogFallbackSummary();
  // Downloads still listed go with the engine: no End, no completion.
  for (DownloadList* list : {&active_, &retired_})
    for (const DownloadRef& download : *list) download->Orphan();
  for (const DownloadRef& download : pending_->Snapshot()) download->Orphan();
  for (const DownloadRef& download : returned_) download->Orphan();
  // Clearing starts only after every list has been orphaned, since it drops the references that
  // may be keeping the downloads alive.
  active_.clear();
  pending_->Clear();
  returned_.clear();
  retired_.clear();
}

// Names are compared exactly, so "http" and "HTTP" are two entries. Adding a known name replaces
// its fetcher, and a null scheme is stored under the empty name.
void StandardDownloaderImpl::AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  std::string name = scheme ? scheme : "";
  for (auto& entry : fetchers_) {
    if (entry.first == name) {
      entry.second = std::move(fetcher);
      return;
    }
  }
  fetchers_.emplace_back(std::move(name), std::move(fetcher));
}

// Returns a counted reference, so a fetcher in use survives being replaced. A null scheme finds
// nothing.
std::shared_ptr<Fetcher> StandardDownloaderImpl::GetFetcher(const char* scheme) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto& entry : fetchers_)
    if (scheme && entry.first == scheme) return entry.second;
  return nullptr;
}

// A listener added twice is kept once and so gets each notice once.
void StandardDownloaderImpl::AddListener(std::shared_ptr<DownloadListener> listener) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto& known : listeners_)
    if (known == listener) return;
  listeners_.push_back(std::move(listener));
}

// Lookup and creation share one lock, so two threads asking for the same new name get the same
// set.
std::shared_ptr<DownloadServerSet> StandardDownloaderImpl::GetServerSet(const char* name) {
  std::string wanted = name ? name : "default";
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto& set : sets_)
    if (wanted == set->GetName()) return set;
  StandardDownloadServerSet::Parameters p;
  p.name = wanted;
  // Weak because the engine owns its sets. The engine itself must be held by a shared pointer, or
  // this reference is empty.
  p.owner = weak_from_this();
  p.dispatcher = services_.dispatcher;
  p.resolver = services_.resolver;
  p.proxyService = services_.proxyService;
  p.hostsPerDownload = parameters_.hostsPerDownload;
  p.largeRequestThreshold = parameters_.lagThreshold;
  p.maxFetchesPerHost = parameters_.maxFetchesPerHost;
  p.hostStatisticsLifetime = parameters_.hostStatisticsLifetime;
  p.backoff = parameters_.backoff;
  p.random = services_.random;
  auto set = StandardDownloadServerSet::Create(std::move(p));
  sets_.push_back(set);
  // A new set reopens the question of readiness, so ServersReady can be announced again.
  serversReady_ = false;
  return set;
}

// Unlike GetServerSet, this makes no set for an unknown name.
std::shared_ptr<StandardDownloadServerSet> StandardDownloaderImpl::FindServerSet(const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto& set : sets_)
    if (name == set->GetName()) return set;
  return nullptr;
}

// Lets a caller walk the sets without holding registryMutex_.
std::vector<std::shared_ptr<StandardDownloadServerSet>> StandardDownloaderImpl::SetsCopy() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return sets_;
}

void StandardDownloaderImpl::ClearServersReady() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  serversReady_ = false;
}

// Reports a failure first, then serves waiting preconnect wishes, then checks whether readiness
// can be announced.
void StandardDownloaderImpl::OnServerUpdate(detail::DlServerInfo& server, DownloadError error) {
  if (error != DOWNLOAD_OK)
    for (const auto& listener : listeners_) listener->ServerFailed(server, error);
  PreconnectWaiting(server);
  bool announce = false;
  DownloadServersReady counts;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    if (!serversReady_) {
      // Stays true only if every set is ready. Without sets the loop is skipped and 0 servers and
      // 0 hosts are announced.
      announce = true;
      for (const auto& set : sets_) {
        announce = announce && set->AllReady();
        counts.servers += set->ServerCount();
        counts.hosts += set->HostCount();
      }
      if (announce) serversReady_ = true;
    }
  }
  // Listeners are called after the lock is released, because one that calls back into a registry
  // method would otherwise block on the same mutex.
  if (announce) {
    for (const auto& listener : listeners_) listener->ServersReady(counts);
    if (parameters_.proxyBypass) {
      std::lock_guard<std::mutex> lock(registryMutex_);
      for (const auto& set : sets_) set->UpdateHosts(true, true);
    }
  }
  // Restarts the periodic interval and, by leaving 0, enables UpdateHosts in the first place.
  lastHostUpdate_ = clock_();
  StartPending();
}

// The first stalled tick only notes the time. Once stallTime has passed, each further stalled tick
// reports the whole duration: with 5 s and ticks 1 s apart, the sixth reports 5 s and the seventh
// 6 s.
void StandardDownloaderImpl::UpdateStallNotices(TimePoint now, bool anyStalled) {
  if (anyStalled) {
    if (stallStart_ == 0) {
      stallStart_ = now;
    } else if (now - stallStart_ >= parameters_.stallTime) {
      stalled_ = true;
      Duration duration = now - stallStart_;
      for (const auto& listener : listeners_) listener->Stalled(duration);
    }
    return;
  }
  stallStart_ = 0;
  // A stall too short to have been reported ends without a Resumed notice.
  if (stalled_) {
    stalled_ = false;
    for (const auto& listener : listeners_) listener->Resumed();
  }
}

// Does nothing when the interval is 0 or before the first server update.
void StandardDownloaderImpl::UpdateHosts(TimePoint now) {
  if (parameters_.hostUpdateInterval == 0 || lastHostUpdate_ == 0 ||
      now - lastHostUpdate_ < parameters_.hostUpdateInterval)
    return;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (const auto& set : sets_) {
      if (!set->AllReady()) continue;
      QHL_LOG(LOG_DEBUG, kChannel, "running periodic host update (proxyBypass = %s)",
              parameters_.proxyBypass ? "true" : "false");
      set->UpdateHosts(parameters_.proxyBypass, false);
    }
  }
  // Moves on even if a set was skipped as not ready, so that set waits another full interval.
  lastHostUpdate_ = now;
}

void StandardDownloaderImpl::AddReceivedBytes(uint64_t bytes, TimePoint now) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  windowBytes_ += bytes;
  if (windowStart_ == 0) windowStart_ = now;
}

void StandardDownloaderImpl::UpdateStatistics(TimePoint now) {
  {
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    if (windowStart_ == 0) {
      windowStart_ = now;
      return;
    }
    // With an interval of 1 s, a call 0.25 s after the start leaves the window open and one after
    // 0.5 s closes it. Returning here also skips the sets below.
    if (now - windowStart_ < parameters_.updateInterval / 2) return;
    meter_.Add(windowBytes_, now - windowStart_, now);
    windowStart_ = now;
    windowBytes_ = 0;
  }
  // The sets' meters decay while nothing arrives.
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto& set : sets_) set->Feed(0, now);
}

void StandardDownloaderImpl::GetStatistics(DownloadStatistics& out) {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  int64_t micros = meter_.elapsed / 1000;
  // Bytes per second over the closed windows: 4000 bytes in 2000000 microseconds give 2000. With 1
  // ms or less measured the result is 0.
  out.averageThroughput =
      micros > 1000 && meter_.bytes != 0 ? static_cast<double>(meter_.bytes) / micros * 1000000.0 : 0.0;
  out.currentThroughput = meter_.rate;
  // The open window counts here but not in the average, so the total can be above 0 while the
  // average is still 0.
  out.totalBytes = meter_.bytes + windowBytes_;
}

void StandardDownloaderImpl::ResetStatistics() {
  std::lock_guard<std::mutex> lock(statisticsMutex_);
  TimePoint now = clock_();
  meter_.Reset(now);
  // Opens a new window at once instead of waiting for the next bytes.
  windowStart_ = now;
  windowBytes_ = 0;
}

void StandardDownloaderImpl::EnableTierTwoNoCache(std::string& path) {
  auto found = tierTwo_.find(path);
  if (found != tierTwo_.end()) {
    // Adds the bits without clearing others, and returns before the log line, so a path is logged
    // once.
    found->second |= kTierTwoFlags;
    return;
  }
  tierTwo_.emplace(path, kTierTwoFlags);
  QHL_LOG(LOG_INFO, kChannel, "Enabled Tier two no cache method: %s", URL::FromPath(path.c_str()).ToString());
}

uint32_t StandardDownloaderImpl::TierTwoFlags(const std::string& path) const {
  auto found = tierTwo_.find(path);
  return found == tierTwo_.end() ? 0 : found->second;
}

void StandardDownloaderImpl::LogFallbackSummary() {
  uint64_t totalBytes = 0;
  for (const auto& set : SetsCopy())
    for (const auto& server : set->Servers())
      if (server->fallback)
        for (const auto& host : server->hosts) totalBytes += host.meter.bytes;
  StandardEventAnalyzer::Counters c = analyzer_.GetCounters();
  // Without a tier-one failure or a fallback call, no summary is written.
  if (c.tier1Failed == 0 && fallbackCalls_ == 0) return;
  using crv::log::KeyValue;
  using U = unsigned long long;
  // The nine %s take the nine key-values below in order, so a new key needs another %s.
  crv::log::AnalyticRecord record(internal::LOG_INFO, "Downloader", __FILE__, __LINE__,
                                  "|summary=fallback%s%s%s%s%s%s%s%s%s");
  record.AddKeyValue(KeyValue<U>{"success", c.success})
      .AddKeyValue(KeyValue<U>{"totalbytes", totalBytes})
      .AddKeyValue(KeyValue<U>{"totalcalls", fallbackCalls_})
      .AddKeyValue(KeyValue<U>{"tier2Failed", c.tier2Failed})
      .AddKeyValue(KeyValue<U>{"diffMD5other", c.diffMD5other})
      .AddKeyValue(KeyValue<U>{"diffMD5same", c.diffMD5same})
      .AddKeyValue(KeyValue<U>{"sameMD5other", c.sameMD5other})
      .AddKeyValue(KeyValue<U>{"sameMD5same", c.sameMD5same})
      .AddKeyValue(KeyValue<U>{"tier1Failed", c.tier1Failed});
  record.Emit();
  QHL_LOG(LOG_INFO, kChannel, "Fllback: total calls %d, total bytes %d, success %d", fallbackCalls_, totalBytes,
          c.success);
}

}  // namespace qhl
