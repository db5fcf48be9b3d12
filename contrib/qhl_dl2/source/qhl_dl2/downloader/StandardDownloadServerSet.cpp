/*
 * Keeps the servers of one set and picks the hosts a download is fetched from. Add registers a
 * server and posts a start-up job to the dispatcher, which finds its addresses through a proxy
 * lookup or name resolution and then tells the owner; UpdateHosts resolves again later.
 * SelectHosts copies the server list under serverMutex_, gathers candidates from the highest
 * priority level that has some, and weighs measured hosts against untested ones. The set's own
 * rate and limit are guarded separately by meterMutex_.
 */
#include "qhl_dl2/downloader/StandardDownloadServerSet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log/crv/AnalyticRecord.h"
#include "qhl_dl2/net/ResultAdaptors.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";
// Until its meter covers this much time, a host counts as untested and its rate is not used for
// scoring.
constexpr Duration kMeasuredTime = 2 * kNanosecondsPerSecond;
// Feed gathers bytes for longer than this before it passes them on as one sample.
constexpr Duration kFeedInterval = kNanosecondsPerSecond / 2;

// The minimal-standard generator; the ordering's only source of chance.
struct MinStd {
  // Must lie in 1 to 2147483646: from 0 the generator would return 0 for ever.
  uint64_t state;
  uint32_t Next() {
    // The product stays below 2^47, so it cannot overflow 64 bits. From state 1 the next value is
    // 48271.
    state = state * 48271 % 2147483647;
    return static_cast<uint32_t>(state);
  }
  // Uniform enough for shuffling a handful of entries.
  uint32_t Below(uint32_t bound) { return Next() % bound; }
};

// Forward Fisher-Yates: position i is swapped with a random one from i to the end. Three items
// take two draws, Below(3) and Below(2). Writing the condition as i + 1 < n keeps it correct for
// an empty vector, where n - 1 would wrap.
template <class T>
void Shuffle(std::vector<T>& items, MinStd& generator) {
  size_t n = items.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    size_t j = generator.Below(static_cast<uint32_t>(n - i));
    if (j != 0) std::swap(items[i], items[i + j]);
  }
}

}  // namespace

// The first function draws for exploration, the second supplies the seed for ordering. As both are
// parameters, a caller can replace them to make selection repeatable.
StandardDownloadServerSet::RandomSource StandardDownloadServerSet::DefaultRandom() {
  return {[] { return std::rand(); },
          [] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
          }};
}

// Add and UpdateHosts call shared_from_this(), so a set has to be owned by a shared_ptr, which
// creating it here ensures.
std::shared_ptr<StandardDownloadServerSet> StandardDownloadServerSet::Create(Parameters parameters) {
  return std::make_shared<StandardDownloadServerSet>(std::move(parameters));
}

StandardDownloadServerSet::StandardDownloadServerSet(Parameters parameters) : parameters_(std::move(parameters)) {
  // The same upper limit of 4 hosts as in the downloader's effective parameters.
  if (parameters_.hostsPerDownload > 4) parameters_.hostsPerDownload = 4;
}

StandardDownloadServerSet::~StandardDownloadServerSet() = default;

// ---- Adding servers -------------------------------------------------------

struct StandardDownloadServerSet::InitJob {
  std::shared_ptr<StandardDownloadServerSet> set;
  Corvanta::Lock::RefPtr<detail::DlServerInfo> server;
  // This and `error` point at variables of Add's caller, which must stay valid until the
  // completion has been invoked.
  unsigned long* hostCount;
  DownloadError* error;
  Action completion;

  // A proxy that is found replaces name resolution altogether: its addresses become the server's
  // hosts, marked as proxied. Without a service, after a failed lookup or with an empty answer,
  // the server's own name is resolved.
  static void LookUpProxy(const std::shared_ptr<InitJob>& job) {
    std::shared_ptr<ProxyInfoService> proxies = job->set->parameters_.proxyService.lock();
    if (!proxies) return Resolve(job);
    Action done;
    auto* r = detail::MakeGetProxyInfoFn(done, [job](FetchError e, ProxyInfo& info) {
      if (e == FETCH_OK && !info.proxies.empty()) {
        job->server->AddAddresses(info.proxies, true);
        return Finish(job);
      }
      Resolve(job);
    });
    proxies->GetProxyInfo(job->server->url, &r->info, &r->error, std::move(done));
  }

  static void Resolve(const std::shared_ptr<InitJob>& job) {
    job->set->Resolve(job->server, [job](DownloadError e) {
      // Only a failure is written; otherwise the DOWNLOAD_OK stored by Add stands.
      if (e != DOWNLOAD_OK) *job->error = e;
      Finish(job);
    });
  }

  static void Finish(const std::shared_ptr<InitJob>& job) {
    // Set after a failed resolution too: ready means that start-up is over, not that the server
    // has hosts.
    job->server->ready = true;
    *job->hostCount = job->server->hosts.size();
    // Copied before the completion runs, because the caller may release its variables as soon as
    // it is told.
    DownloadError error = *job->error;
    job->completion.Invoke();
    {
      std::lock_guard<std::mutex> lock(job->set->serverMutex_);
      --job->set->pendingInits_;
    }
    // Called after serverMutex_ is released, so that the owner can take its own lock or query this
    // set.
    if (auto owner = job->set->parameters_.owner.lock()) owner->OnServerUpdate(*job->server, error);
  }
};

// Repeats only the name resolution of a known server. There is no proxy lookup and no caller
// waiting: the outcome goes to the owner alone, and the ready flag and pendingInits_ stay as they
// are.
struct StandardDownloadServerSet::UpdateJob {
  static void Run(const std::shared_ptr<StandardDownloadServerSet>& set,
                  const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server) {
    set->Resolve(server, [set, server](DownloadError e) {
      if (auto owner = set->parameters_.owner.lock()) owner->OnServerUpdate(*server, e);
    });
  }
};

// Looks up the server's host name and adds the addresses as unproxied hosts. `done` is called at
// once, on the calling thread, when the resolver or host name is missing; otherwise it runs in an
// action posted to the dispatcher.
void StandardDownloadServerSet::Resolve(const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server,
                                        std::function<void(DownloadError)> done) {
  std::shared_ptr<NetworkResolver> resolver = parameters_.resolver.lock();
  if (!resolver) {
    QHL_LOG(LOG_ERROR, kChannel, "missing network address resolver");
    return done(DOWNLOAD_ERR_INVALID_ARGUMENT);
  }
  const URL& url = server->url;
  if (!url.Host() || !*url.Host()) {
    QHL_LOG(LOG_ERROR, kChannel, "missing host name in server URL prefix");
    return done(DOWNLOAD_ERR_INVALID_ARGUMENT);
  }
  uint32_t port = url.Port();
  // Without an explicit port, https gets 443 and anything else, a missing scheme included, gets
  // 80.
  if (port == 0) port = url.Scheme() && std::strcmp(url.Scheme(), "https") == 0 ? 443 : 80;
  NetworkResolverRequest request{NET_ADDR_NONE, url.Host(), std::to_string(port)};
  // Held weakly, so that a lookup under way does not keep the dispatcher alive.
  std::weak_ptr<Dispatcher> dispatcher = parameters_.dispatcher;
  Action completion;
  auto* r = detail::MakeResolveFn(
      completion, [dispatcher, server, done](NetworkError e, std::vector<NetworkResolverInfo>& results) {
        // The result is taken up in an action of its own, after whatever the
        // resolver's completion queue holds.
        auto dispatch = dispatcher.lock();
        if (!dispatch) return;
        // Copied out because the posted action runs later, when `results` can no longer be relied
        // on.
        std::vector<NetworkAddress> addresses;
        for (const NetworkResolverInfo& info : results) addresses.push_back(info.address);
        dispatch->Post(MakeAction([server, done, e, addresses] {
          if (e != NET_OK) {
            QHL_LOG(LOG_ERROR, kChannel, "name resolution failed for server URL prefix '%s': %s",
                    server->url.ToString(), NetworkErrorToString(e));
            return done(DOWNLOAD_ERR_NAME_RESOLUTION_FAILED);
          }
          server->AddAddresses(addresses, false);
          done(DOWNLOAD_OK);
        }));
      });
  resolver->Resolve(request, r->results, r->error, std::move(completion));
}

// Registers a server, or updates the one with an equal URL. An unsupported scheme is refused at
// once, in both the return value and `error`. After that the return value only says that the
// server was accepted: lookup failures arrive later through `error`, and `hostCount` and `error`
// must stay valid until the completion runs.
DownloadError StandardDownloadServerSet::Add(const DownloadServerInfo& info, unsigned long& hostCount,
                                             DownloadError& error, Action&& completion) {
  std::shared_ptr<Fetcher> fetcher;
  std::shared_ptr<DownloadServerSetOwner> owner = parameters_.owner.lock();
  if (owner) {
    // A URL without a scheme is treated as http.
    const char* scheme = info.url.Scheme() ? info.url.Scheme() : "http";
    fetcher = owner->GetFetcher(scheme);
    if (!fetcher) {
      error = DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
      completion.Invoke();
      return DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
    }
  }
  std::shared_ptr<InitJob> job;
  {
    std::lock_guard<std::mutex> lock(serverMutex_);
    hostCount = 0;
    error = DOWNLOAD_OK;
    for (const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server : servers_) {
      if (!server->url.Equals(info.url)) continue;
      // The URL stays as first added: it is equal, and the server's start-up job reads it on the
      // dispatcher thread without this lock.
      server->priority = info.priority;
      server->fallback = info.fallback;
      server->maxHosts = info.maxHosts;
      // No new lookup is started for a known server. The count can still be 0 if the first Add's
      // start-up job has not finished.
      hostCount = server->hosts.size();
      completion.Invoke();
      return DOWNLOAD_OK;
    }
    auto self = std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    Corvanta::Lock::RefPtr<detail::DlServerInfo> server(new detail::DlServerInfo(info, fetcher, self));
    servers_.push_back(server);
    job = std::make_shared<InitJob>(InitJob{self, server, &hostCount, &error, std::move(completion)});
    // Raised under the same lock that adds the server, so SelectHosts cannot see the new server
    // without also seeing that its start-up is pending.
    ++pendingInits_;
  }
  // The engine's registry lock comes before the set's own: the readiness flag
  // is cleared outside the server mutex, and before the job can finish.
  if (owner) owner->ClearServersReady();
  if (auto dispatcher = parameters_.dispatcher.lock())
    dispatcher->Post(MakeAction([job] { InitJob::LookUpProxy(job); }));
  return DOWNLOAD_OK;
}

void StandardDownloadServerSet::UpdateHosts(bool includeProxied, bool proxiedOnly) {
  std::lock_guard<std::mutex> lock(serverMutex_);
  auto dispatcher = parameters_.dispatcher.lock();
  if (!dispatcher) return;
  auto self = std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
  for (const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server : servers_) {
    // Without includeProxied only unproxied servers qualify, whatever proxiedOnly says. With it,
    // proxiedOnly narrows the choice to proxied servers, and otherwise all of them qualify.
    bool qualifies = includeProxied ? (server->proxied || !proxiedOnly) : !server->proxied;
    if (!qualifies) continue;
    dispatcher->Post(MakeAction([self, server] { UpdateJob::Run(self, server); }));
  }
}

// ---- Counts, limits and the set's meter -----------------------------------

bool StandardDownloadServerSet::AllReady() const {
  std::lock_guard<std::mutex> lock(serverMutex_);
  for (const auto& server : servers_)
    if (!server->ready) return false;
  return true;
}

unsigned StandardDownloadServerSet::ServerCount() const {
  std::lock_guard<std::mutex> lock(serverMutex_);
  return static_cast<unsigned>(servers_.size());
}

unsigned StandardDownloadServerSet::FallbackServerCount() const {
  std::lock_guard<std::mutex> lock(serverMutex_);
  unsigned n = 0;
  for (const auto& server : servers_) n += server->fallback ? 1 : 0;
  return n;
}

unsigned StandardDownloadServerSet::HostCount() const {
  std::lock_guard<std::mutex> lock(serverMutex_);
  unsigned n = 0;
  for (const auto& server : servers_) n += static_cast<unsigned>(server->hosts.size());
  return n;
}

// Returns a copy of the references, so the caller can walk the list without the lock while servers
// are being added.
std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>> StandardDownloadServerSet::Servers() const {
  std::lock_guard<std::mutex> lock(serverMutex_);
  return servers_;
}

// Negative values also become 0. limitSet_ keeps an explicit limit of 0 apart from no limit, which
// is what ClearThroughputLimit restores.
bool StandardDownloadServerSet::SetThroughputLimit(double bytesPerSecond) {
  std::lock_guard<std::mutex> lock(meterMutex_);
  limit_ = bytesPerSecond > 0.0 ? bytesPerSecond : 0.0;  // NaN stores 0
  limitSet_ = true;
  return true;
}

double StandardDownloadServerSet::GetThroughputLimit() const {
  std::lock_guard<std::mutex> lock(meterMutex_);
  return limit_;
}

void StandardDownloadServerSet::ClearThroughputLimit() {
  std::lock_guard<std::mutex> lock(meterMutex_);
  limit_ = 0.0;
  limitSet_ = false;
}

bool StandardDownloadServerSet::HasThroughputLimit() const {
  std::lock_guard<std::mutex> lock(meterMutex_);
  return limitSet_;
}

double StandardDownloadServerSet::CurrentRate() const {
  std::lock_guard<std::mutex> lock(meterMutex_);
  return meter_.rate;
}

// Collects bytes into samples longer than half a second. Fed 1000 bytes at 10.0 s, 2000 at 10.3 s
// and 3000 at 10.6 s, the meter gets one sample of 6000 bytes over 0.6 s. Bytes short of the
// interval wait for a later call.
void StandardDownloadServerSet::Feed(uint32_t bytes, TimePoint now) {
  std::lock_guard<std::mutex> lock(meterMutex_);
  // Zero marks a meter not yet fed; the first call only starts the clock, as its interval is 0.
  if (lastFeed_ == 0) lastFeed_ = now;
  bytesFed_ += bytes;
  if (now - lastFeed_ > kFeedInterval) {
    meter_.Add(bytesFed_, now - lastFeed_, now);
    lastFeed_ = now;
    bytesFed_ = 0;
  }
}

// ---- Host selection -------------------------------------------------------

double StandardDownloadServerSet::ScoreHost(detail::DlHostInfo& host, TimePoint now, bool allowPenalized) {
  if (!host.backoff.IsBlocked(parameters_.backoff, now)) return host.meter.rate;
  if (!allowPenalized) return -1.0;
  double r = host.meter.rate;
  double n = host.backoff.count;
  // The time the block still lasts deepens the discount, so a blocked host
  // always scores below its own healthy rate and climbs back as the block
  // runs out.
  int64_t left = (host.backoff.until - now) / kNanosecondsPerMillisecond;
  // Both times are whole milliseconds; the check for b > 0 below avoids a division by zero when
  // the base is shorter than that.
  int64_t b = parameters_.backoff.base / kNanosecondsPerMillisecond;
  double exponent = n + (b > 0 && left > 0 ? static_cast<double>(left) / static_cast<double>(b) : 0.0);
  return 0.25 * r + 0.25 * r * std::pow(0.9, exponent);
}

// Gathers the usable hosts of one priority level, the highest that is not above `highest`, and
// sorts them into untested, scored, penalized and busy. It must be called without serverMutex_,
// since FallbackServerCount takes that lock itself.
StandardDownloadServerSet::Candidates StandardDownloadServerSet::CollectCandidates(
    const DownloadRequest& request, const std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>>& servers,
    int32_t highest, TimePoint now, detail::DlHostInfo* const* skip, uint32_t skipCount, bool allowPenalized) {
  Candidates result;
  // The best measured host of a server marked bad. It is used only if nothing else became best.
  detail::DlHostInfo* reserve = nullptr;
  double reserveScore = 0.0;
  bool explore = false;
  // Only large requests draw at all, and one draw in ten allows an old measurement to be thrown
  // away.
  if (request.size > parameters_.largeRequestThreshold && !parameters_.noExploration)
    explore = parameters_.random.explore() % 10 == 0;
  const bool noFallbackServers = FallbackServerCount() == 0;

  for (const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server : servers) {
    int32_t level = static_cast<int32_t>(server->priority);
    // A higher level discards what was gathered so far. With servers at levels 5, 10 and 5, the
    // first is collected, the second starts over, and the third is passed by.
    if (level <= highest && (!result.found || level > result.level)) {
      result = Candidates();
      result.level = level;
      result.found = true;
    }
    if (!result.found || level != result.level) continue;
    for (detail::DlHostInfo& host : server->hosts) {
      host.Prune(now);
      if (!host.eligible) continue;
      bool skipped = false;
      for (uint32_t i = 0; i < skipCount && !skipped; ++i) skipped = skip[i] == &host;
      if (skipped) continue;

      bool bad = false;
      // A host is ruled out for this request if any range it is excluded from overlaps the
      // requested one.
      for (const detail::DlRangeEntry& entry : host.exclusions) bad = bad || entry.Overlaps(request);
      // On a retry, a host that already served part of this range is ruled out as well, so that
      // another one gets it. A set with fallback servers skips this rule.
      if (!bad && (request.flags & DOWNLOAD_FLAG_RETRY) && noFallbackServers)
        for (const detail::DlRangeEntry& entry : host.served) bad = bad || entry.Overlaps(request);
      if (bad) {
        // The flag belongs to the server, not the host: it limits the warning to one per server
        // and demotes all its measured hosts to the reserve.
        if (!server->markedBad) {
          server->markedBad = true;
          QHL_LOG(LOG_WARNING, kChannel, "Selected as a bad server '%s' by '%s' (%d, %d)", server->url.ToString(),
                  host.AddressText(), request.offset, request.size);
        }
        continue;
      }
      if (host.runningFetches > parameters_.maxFetchesPerHost) {
        // Counted rather than offered: the number can keep SelectHosts from reporting that nothing
        // is available.
        ++result.busy;
        continue;
      }
      if (host.meter.elapsed < kMeasuredTime) {
        if (!allowPenalized && host.backoff.IsBlocked(parameters_.backoff, now)) continue;
        result.untested.push_back(&host);
        if (!result.best) result.best = &host;
        continue;
      }
      double score = ScoreHost(host, now, allowPenalized);
      if (score < 0) {
        ++result.penalized;
        continue;
      }
      ++result.scored;
      if (score >= result.bestScore && !server->markedBad) {
        result.best = &host;
        result.bestScore = score;
      } else if (score >= result.bestScore && score >= reserveScore) {
        reserve = &host;
        reserveScore = score;
      } else if (explore && now - host.meter.sampleTime > parameters_.hostStatisticsLifetime) {
        // An old measurement of a slower host: measure it again.
        host.meter.Reset(now);
        // The draw is used up, so one collection resets at most one host's measurement.
        explore = false;
        result.untested.push_back(&host);
      }
    }
  }
  if (reserve && !result.best) {
    result.best = reserve;
    result.bestScore = reserveScore;
  }
  return result;
}

// Orders hosts so that servers take turns, in random server order, before load and idle
// connections are weighed. A host's key is its turn within its server times the number chosen,
// plus the server's rank. With four chosen, two each from servers of rank 0 and 1, the keys are 0,
// 4 and 1, 5, so the two servers alternate.
void StandardDownloadServerSet::OrderCandidates(
    std::vector<detail::DlHostInfo*>& chosen, detail::DlHostInfo* best,
    const std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>>& allServers) {
  // Reduced to the generator's range; a remainder of 0 is replaced by 1 below, as state 0 would
  // never change.
  uint64_t seed = static_cast<uint32_t>(parameters_.random.wallMicroseconds()) % 2147483647u;
  MinStd generator{seed == 0 ? 1 : seed};
  std::vector<uint32_t> ranks(allServers.size());
  for (size_t i = 0; i < ranks.size(); ++i) ranks[i] = static_cast<uint32_t>(i);
  Shuffle(ranks, generator);
  // Rank and turn counter live in the server records and still hold the values of an earlier call,
  // so they are reset for the whole set.
  for (size_t k = 0; k < allServers.size(); ++k) {
    allServers[k]->rank = ranks[k];
    allServers[k]->ordered = 0;
  }
  const uint32_t c = static_cast<uint32_t>(chosen.size());
  // Puts the best host's own server a full turn behind, so that an untested host of another server
  // tends to come first beside it.
  if (best) best->server->rank = c;
  Shuffle(chosen, generator);
  for (detail::DlHostInfo* host : chosen) {
    host->orderKey = host->server->ordered * c + host->server->rank;
    ++host->server->ordered;
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const detail::DlHostInfo* a, const detail::DlHostInfo* b) { return a->orderKey < b->orderKey; });
  // Equally untested, the host with the fewest fetches still receiving goes
  // first: a burst of downloads spreads evenly over the hosts (whose
  // connections open together) instead of queueing behind a few. Among
  // those, a host with an idle connection saves the round trip of a new one:
  // requests made one after another stay on one connection.
  auto receiving = [](const detail::DlHostInfo* h) {
    // The minimum keeps the difference from dropping below zero when `finishing` exceeds
    // `runningFetches`.
    return h->runningFetches - std::min(h->finishing, h->runningFetches);
  };
  // Being stable, this sort leaves hosts equal in load and idleness in the alternating order made
  // above.
  std::stable_sort(chosen.begin(), chosen.end(), [&](const detail::DlHostInfo* a, const detail::DlHostInfo* b) {
    if (receiving(a) != receiving(b)) return receiving(a) < receiving(b);
    return a->LikelyIdle() && !b->LikelyIdle();
  });
}

StandardDownloadServerSet::Candidates StandardDownloadServerSet::CollectFromTopLevel(
    const DownloadRequest& request, const std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>>& servers,
    TimePoint now, detail::DlHostInfo* const* skip, uint32_t skipCount, bool allowPenalized) {
  Candidates c = CollectCandidates(request, servers, INT32_MAX, now, skip, skipCount, allowPenalized);
  // Goes down one level at a time while a level yields no candidates: if all hosts at level 10
  // drop out, the next search allows at most 9 and may find level 5. The INT32_MIN check keeps
  // level - 1 from overflowing.
  while (c.Total() == 0 && c.found && c.level != INT32_MIN)
    c = CollectCandidates(request, servers, c.level - 1, now, skip, skipCount, allowPenalized);
  return c;
}

// Writes up to `maximum` hosts, in order of preference, to `hosts`, which must have room for them.
// DOWNLOAD_OK with `written` at 0 means that there is no host now but one may turn up, so callers
// have to check the count.
DownloadError StandardDownloadServerSet::SelectHosts(const DownloadRequest& request, TimePoint now,
                                                     detail::DlHostInfo** hosts, uint32_t& written,
                                                     uint32_t& candidateTotal, uint32_t maximum, bool fallbackMode,
                                                     detail::DlHostInfo* const* skip, uint32_t skipCount) {
  written = 0;
  candidateTotal = 0;
  std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>> snapshot, all;
  uint32_t pending;
  {
    std::lock_guard<std::mutex> lock(serverMutex_);
    if (request.flags & DOWNLOAD_FLAG_RETRY) ReportBrokenDataLocked(request);
    for (const auto& server : servers_)
      if (server->fallback == fallbackMode) snapshot.push_back(server);
    all = servers_;
    // Read under the same lock as the server list, so that the two agree.
    pending = pendingInits_;
  }

  auto collect = [&](bool allowPenalized) {
    Candidates c = CollectFromTopLevel(request, snapshot, now, skip, skipCount, allowPenalized);
    candidateTotal = c.Total();
    return c;
  };

  Candidates c = collect(false);
  bool phaseTwo = c.Total() == 0;
  if (!phaseTwo) {
    uint32_t total = c.Total(), perDownload = parameters_.hostsPerDownload;
    // Decides whether blocked hosts get a second pass. For two hosts per download, one usable and
    // one blocked host lead to the second pass; one usable and none blocked do not, as there would
    // still be too few; two usable and one blocked do not either, as there are enough.
    bool skipTwo = c.penalized + total < perDownload || (c.penalized <= total && total >= perDownload);
    phaseTwo = !skipTwo;
  }

  std::vector<detail::DlHostInfo*> out;
  auto emit = [&](detail::DlHostInfo* host) {
    // Drops duplicates, as the best host may also be in the untested list.
    if (out.size() < maximum && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  };
  uint32_t busy = c.busy;
  if (phaseTwo) {
    c = collect(true);
    if (c.Total() == 0) {
      busy = 0;
    } else {
      busy = c.busy;
      // When blocked hosts are allowed, only the best scoring one is handed out.
      if (c.best) emit(c.best);
    }
  } else if (c.untested.size() > c.scored) {
    // With more untested than measured hosts, up to three untested ones go out to be measured, and
    // the best known host is not added.
    OrderCandidates(c.untested, nullptr, all);
    size_t n = std::min<size_t>({c.untested.size(), 3, maximum});
    for (size_t i = 0; i < n; ++i) emit(c.untested[i]);
  } else if (c.untested.empty()) {
    if (c.best) emit(c.best);
  } else {
    OrderCandidates(c.untested, c.best, all);
    if (c.best) {
      emit(c.best);
      // n includes the best host, so the loop adds a single untested one beside it, and none when
      // `maximum` is 1.
      size_t n = std::min<size_t>({c.untested.size() + 1, 2, maximum});
      for (size_t i = 0; i + 1 < n; ++i) emit(c.untested[i]);
    } else {
      size_t n = std::min<size_t>({c.untested.size(), 2, maximum});
      for (size_t i = 0; i < n; ++i) emit(c.untested[i]);
    }
  }

  for (detail::DlHostInfo* host : out) hosts[written++] = host;
  // Failure is final only if nothing could change the answer: no server is still starting up, no
  // host was skipped at the caller's wish, and none was merely busy.
  if (written == 0 && pending == 0 && skipCount == 0 && busy == 0) return DOWNLOAD_ERR_NOT_AVAILABLE;
  return DOWNLOAD_OK;
}

// The hosts an ordinary first pass would consider now, without fallback servers and blocked hosts.
// The pointers lead into the server records and carry no ownership.
std::vector<detail::DlHostInfo*> StandardDownloadServerSet::LikelyHosts(TimePoint now) {
  std::vector<Corvanta::Lock::RefPtr<detail::DlServerInfo>> servers;
  {
    std::lock_guard<std::mutex> lock(serverMutex_);
    for (const auto& server : servers_)
      if (!server->fallback) servers.push_back(server);
  }
  // Of no size: no exploration draw, no range any host was refused.
  DownloadRequest none;
  none.size = 0;
  Candidates c = CollectFromTopLevel(none, servers, now, nullptr, 0, false);
  std::vector<detail::DlHostInfo*> hosts = c.untested;
  // The best host may be the first untested one, already in the list.
  if (c.best && std::find(hosts.begin(), hosts.end(), c.best) == hosts.end()) hosts.push_back(c.best);
  return hosts;
}

// Takes the lock for outside callers; SelectHosts already holds it and calls the Locked form,
// since a std::mutex cannot be locked twice by one thread.
void StandardDownloadServerSet::ReportBrokenData(const DownloadRequest& request) {
  std::lock_guard<std::mutex> lock(serverMutex_);
  ReportBrokenDataLocked(request);
}

// Reports hosts of fallback servers that served a range overlapping the request. Each overlapping
// entry gives its own record, so one host can be reported several times.
void StandardDownloadServerSet::ReportBrokenDataLocked(const DownloadRequest& request) {
  const char* path = request.path.Path() ? request.path.Path() : "";
  for (const auto& server : servers_) {
    if (!server->fallback) continue;
    const char* hostName = server->url.Host() ? server->url.Host() : "";
    for (const detail::DlHostInfo& host : server->hosts) {
      for (const detail::DlRangeEntry& entry : host.served) {
        if (!entry.Overlaps(request)) continue;
        // Held in a local so that the pointer given to the record stays valid until Emit.
        std::string address = host.AddressText();
        // The five %s after "broken" match the five pairs added below; adding or removing a pair
        // means changing the format as well.
        crv::log::AnalyticRecord record(internal::LOG_ERROR, "qhl_downloader", __FILE__, __LINE__,
                                        "|error=broken%s%s%s%s%s");
        record.AddKeyValue(crv::log::KeyValue<const char*>{"host", hostName})
            .AddKeyValue(crv::log::KeyValue<const char*>{"addr", address.c_str()})
            .AddKeyValue(crv::log::KeyValue<const char*>{"path", path})
            .AddKeyValue(crv::log::KeyValue<unsigned long long>{"offset", request.offset})
            .AddKeyValue(crv::log::KeyValue<unsigned long long>{"size", request.size});
        record.Emit();
        QHL_LOG(LOG_ERROR, kChannel, "broken data %s(%s): %s %d %d", hostName, address, path, request.offset,
                request.size);
      }
    }
  }
}

}  // namespace qhl
