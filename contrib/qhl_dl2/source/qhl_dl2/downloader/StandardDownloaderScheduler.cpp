// The scheduling half of StandardDownloaderImpl: accepting downloads, the
// active, pending and retired lists, the tick with its start and delivery
// time-outs, host racing, attempt and throughput limits, the fetch requests,
// cancellation and shutdown.

#include <algorithm>

#include "qhl_dl2/downloader/ActiveDownload.h"
#include "qhl_dl2/downloader/PendingQueue.h"
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/shared/ResultFn.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";
// Stands for an open or unknown size: a request of this size gets an open-ended fetch, a cap of
// this value limits nothing, and a refused download reports it as its total size.
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Size of the host array in StartFetch and the largest maximum SelectHosts passes to a set. The
// two must stay equal, or a set could be asked for more hosts than the array holds.
constexpr uint32_t kMaxHosts = 4;
// Tier-two bits that together ask for the fallback servers.
constexpr uint32_t kFallbackFlags = FETCH_FLAG_NO_CACHE | 4;

// A request without a path gives an empty string, since constructing a std::string from a null
// pointer is undefined.
std::string PathOf(const DownloadRequest& request) { return request.path.Path() ? request.path.Path() : ""; }

// The text is formatted into a stack buffer and returned as a string of its own, so the caller may
// keep it after the buffer is gone.
std::string AddressText(const NetworkAddress& address) {
  char buffer[kNetworkAddressTextSize];
  return address.Format(buffer, sizeof buffer);
}

std::string SizeText(uint64_t size) { return std::to_string(size); }

// Shuts the fetchers down one after the other, then runs the completion.
struct ShutdownFetchers : std::enable_shared_from_this<ShutdownFetchers> {
  // Fetchers still to be asked, front first; Next removes each one before asking it.
  std::vector<std::shared_ptr<Fetcher>> fetchers;
  Action completion;

  // Runs once per fetcher and once more when none is left, which is when the completion runs. The
  // callback given to a fetcher holds a reference to this job, so the job outlives the function
  // that created it.
  void Next() {
    if (fetchers.empty()) {
      // Moved to a local first, so the member no longer holds the action while it runs.
      Action done = std::move(completion);
      done.Invoke();
      return;
    }
    std::shared_ptr<Fetcher> fetcher = fetchers.front();
    fetchers.erase(fetchers.begin());
    auto self = shared_from_this();
    // A false result is taken to mean that the callback will not come, so the chain goes on
    // directly; otherwise it would stop here and the completion would not run.
    if (!fetcher->Shutdown(MakeAction([self] { self->Next(); }))) Next();
  }
};

}  // namespace

using Impl = StandardDownloaderImpl;

// ---- Accepting --------------------------------------------------------------

uint64_t Impl::Download(const DownloadRequest& request, DownloadSink* sink, DownloadError& error, Action&& completion) {
  // The counter is atomic because downloads may be requested from several threads. The id is taken
  // before any check, so a refused request uses one up too.
  uint64_t id = nextId_.fetch_add(1);
  // Init runs on the caller's thread before anything is posted, so the sink knows its id before
  // Begin or End can reach it.
  sink->Init(id, request);
  if (shutDown_.load()) {
    Refuse(id, sink, error, std::move(completion), DOWNLOAD_CANCELED);
    return id;
  }
  // Applies to GET only: a size request carries no range, so a size of 0 is valid there.
  if (request.type == DOWNLOAD_REQ_GET && request.size == 0) {
    QHL_LOG(LOG_ERROR, kChannel, "zero size download request");
    Refuse(id, sink, error, std::move(completion));
    return id;
  }
  std::string name = request.ServerSetName();
  std::shared_ptr<StandardDownloadServerSet> set = FindServerSet(name);
  if (!set) {
    QHL_LOG(LOG_ERROR, kChannel, "invalid server set '%s' in download request", name);
    Refuse(id, sink, error, std::move(completion));
    return id;
  }
  // The download gets the address of the caller's error slot as well as the completion. It holds
  // the engine by weak reference, so it does not keep the engine alive.
  ActiveDownload* download =
      container_->Emplace(id, request, sink, &error, std::move(completion), weak_from_this(), set);
  DownloadRef ref(download);
  std::weak_ptr<Impl> weak = weak_from_this();
  // The lists are not locked here, so joining them is left to a dispatcher action. The captured
  // reference keeps the download alive until then, and the weak pointer turns the action into a
  // no-op once the engine is gone.
  services_.dispatcher->Post(MakeAction([weak, ref] {
    if (auto self = weak.lock()) self->Activate(*ref.Get());
  }));
  return id;
}

// Gives a refused request the same sequence as an accepted one: Begin, then the error slot and
// End, then the completion, each as its own dispatcher action. The caller thus gets no callback
// but Init from inside Download.
void Impl::Refuse(uint64_t id, DownloadSink* sink, DownloadError& error, Action&& completion, DownloadError reason) {
  Corvanta::Lock::RefPtr<DownloadSink> target(sink);
  // Each step keeps the completion, and with it the error slot, alive.
  Action keep = completion;
  // The slot may live inside the completion object, so its address is good only while a copy of
  // the completion exists; the second action captures one for that reason.
  DownloadError* slot = &error;
  Dispatcher& dispatcher = *services_.dispatcher;
  // There is no real resource to describe, so everything is zero but the total size, which is
  // marked unknown.
  dispatcher.Post(MakeAction([target, id] { target->Begin(id, DownloadResource{0, 0, 0, kAllOnes}); }));
  dispatcher.Post(MakeAction([target, id, slot, keep, reason] {
    *slot = reason;
    target->End(id, reason);
  }));
  // Posted last, so the sink has had its End and the slot its value by the time the completion
  // runs.
  dispatcher.Post(MakeAction([done = std::move(completion)] { done.Invoke(); }));
}

// First step of an accepted download on the dispatcher. It does nothing if the download ended or
// was queued in the meantime.
void Impl::Activate(ActiveDownload& download) {
  DownloadRef self(&download);
  if (download.ended || download.queue != ActiveDownload::QUEUE_NONE) return;
  MoveToActive(download);
  bool stalled = false;
  // With no fetch yet there is nothing to time out, and CheckTimeouts goes straight to starting
  // the first one; stalled is of no interest here.
  CheckTimeouts(download, Now(), stalled);
}

// ---- Lists ------------------------------------------------------------------

void Impl::MoveToActive(ActiveDownload& download) {
  RemoveFromQueues(download);
  // The list position is kept in the download, so that RemoveFromQueues can erase it without a
  // search.
  download.queuePosition = active_.insert(active_.end(), DownloadRef(&download));
  download.queue = ActiveDownload::QUEUE_ACTIVE;
}

// Parks a download that found no host. While StartPending is running it goes to returned_ instead
// of the queue, or the same pass could pop it again.
void Impl::MoveToPending(ActiveDownload& download) {
  DownloadRef keep(&download);
  RemoveFromQueues(download);
  if (startingPending_) {
    returned_.push_back(keep);
    download.queue = ActiveDownload::QUEUE_RETURNED;
    return;
  }
  pending_->Push(keep, PendingGroup(download));
  download.queue = ActiveDownload::QUEUE_PENDING;
}

// Brings the download to QUEUE_NONE from whichever list it is in, and does no harm if it is in
// none. The local reference matters because the list entry may be the last one holding the
// download.
void Impl::RemoveFromQueues(ActiveDownload& download) {
  DownloadRef keep(&download);
  if (download.queue == ActiveDownload::QUEUE_ACTIVE) active_.erase(download.queuePosition);
  if (download.queue == ActiveDownload::QUEUE_PENDING) pending_->Erase(download);
  // A returned download's entry is passed over when its pass ends.
  download.queue = ActiveDownload::QUEUE_NONE;
}

// During a StartPending pass the waiting downloads are split between the queue and returned_.
// Entries of returned_ whose state has changed since are stale and not counted.
size_t Impl::PendingCount() const {
  size_t returned = 0;
  for (const DownloadRef& d : returned_) returned += d->queue == ActiveDownload::QUEUE_RETURNED ? 1 : 0;
  return pending_->Size() + returned;
}

// Returns the key under which StartPending may pass over a whole group of downloads; null means
// that this download is asked regardless of how busy its set is.
const void* Impl::PendingGroup(ActiveDownload& download) {
  // A retry pinned to its host is held back by the fetcher's own connection
  // limit, not by the set's: ask it in any case. Any other download, retries
  // too, needs a set host with a free slot, which a busy set has none of.
  if (download.retry && download.begun && download.pinnedHost) return nullptr;
  // The set's address serves as an identity only and is not dereferenced through this pointer.
  return download.Set().get();
}

// True only if the set has at least one eligible host and each eligible one is over the limit. A
// set without eligible hosts gives false, so its downloads are not passed over.
bool Impl::AllHostsBusy(StandardDownloadServerSet& set) {
  uint32_t most = set.GetParameters().maxFetchesPerHost;
  bool any = false;
  for (const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server : set.Servers())
    for (const detail::DlHostInfo& host : server->hosts) {
      if (!host.eligible) continue;
      // A host counts as busy once its running fetches exceed the limit: with a limit of 3 it is
      // busy from the fourth on, and with 0 a single fetch makes it busy.
      if (host.runningFetches <= most) return false;
      any = true;
    }
  return any;
}

void Impl::AddRetired(ActiveDownload& download) {
  download.retiredPosition = retired_.insert(retired_.end(), DownloadRef(&download));
}

// The flag is cleared before erasing, so a second call returns at once and the stored position is
// not used again.
void Impl::RemoveRetired(ActiveDownload& download) {
  if (!download.retired) return;
  download.retired = false;
  DownloadRef keep(&download);
  retired_.erase(download.retiredPosition);
}

// Searches the list linearly; an unknown id gives an empty reference, which callers test as false.
Impl::DownloadRef Impl::FindQueued(uint64_t id, DownloadList& list) {
  for (const DownloadRef& d : list)
    if (d->Id() == id) return d;
  return DownloadRef();
}

// ---- The tick ---------------------------------------------------------------

void Impl::Update() {
  uint32_t idle = 0;
  // Lets at most one tick be outstanding: the counter goes from 0 to 1 here, and further calls
  // return until that tick has run.
  if (!ticks_.compare_exchange_strong(idle, 1)) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  Action tick = Action::Create(tickActions_, [weak] {
    if (auto self = weak.lock()) {
      // Must come before OnTick, whose last step calls Update again; with the counter still at 1
      // that call would schedule nothing and the ticking would stop.
      --self->ticks_;
      self->OnTick();
    }
  });
  services_.timers->Schedule(SteadyNow() + parameters_.updateInterval, std::move(tick));
}

void Impl::OnTick() {
  TimePoint now = Now();
  bool anyStalled = false;
  // A check may move or end any download, its own or others.
  std::vector<DownloadRef> snapshot(active_.begin(), active_.end());
  for (const DownloadRef& download : snapshot) {
    // An earlier check in this loop may have ended this download or moved it to pending.
    if (download->queue != ActiveDownload::QUEUE_ACTIVE) continue;
    bool stalled = false;
    CheckTimeouts(*download.Get(), now, stalled);
    anyStalled = anyStalled || stalled;
  }
  UpdateStallNotices(now, anyStalled);
  UpdateHosts(now);
  UpdateStatistics(now);
  // With nothing active, the tick gives waiting downloads another try, for instance after a
  // throughput limit was lifted.
  if (active_.empty() && !pending_->Empty()) StartPending();
  // Rescheduled after the work is done, so a slow tick delays the next one rather than overlapping
  // it.
  Update();
}

void Impl::StartPending() {
  // CheckTimeouts below can end a download and lead back here; a nested pass would disturb the
  // list of full sets and returned_.
  if (startingPending_) return;
  startingPending_ = true;
  // Each waiting download is asked once, by priority; a set found with every
  // host busy is passed over for the rest of the pass, as each of its
  // downloads would find no host.
  std::vector<const void*> full;
  // Fixed at the start, so downloads queued during the pass cannot prolong it.
  size_t rounds = pending_->Size();
  for (size_t i = 0; i < rounds; ++i) {
    DownloadRef download = pending_->PopFirst(full);
    // No download comes back once the queue is empty or whatever remains belongs to full groups.
    if (!download) break;
    // PopFirst has already taken it out of the queue; without this reset MoveToActive would try to
    // erase it there again.
    download->queue = ActiveDownload::QUEUE_NONE;
    const void* group = download->pendingGroup;
    MoveToActive(*download.Get());
    bool stalled = false;
    CheckTimeouts(*download.Get(), Now(), stalled);
    // Only a download that came back without a host says something about its set, and one with a
    // null group was held back by its own host instead.
    if (download->queue != ActiveDownload::QUEUE_RETURNED || !group) continue;
    if (auto set = download->Set(); set && AllHostsBusy(*set)) full.push_back(group);
  }
  startingPending_ = false;
  std::vector<DownloadRef> back;
  // Swapped out before requeuing, so returned_ is empty again when the next pass begins.
  back.swap(returned_);
  for (const DownloadRef& download : back) {
    // A download cancelled during the pass has left this state and must not be queued again.
    if (download->queue != ActiveDownload::QUEUE_RETURNED) continue;
    pending_->Push(download, PendingGroup(*download.Get()));
    download->queue = ActiveDownload::QUEUE_PENDING;
  }
}

// Judges each fetch of a download by the soft and hard time-outs, then starts a fetch if none is
// live or another host should join the race. A soft time-out leaves the fetch running; a hard one
// cancels it. On return stalled is true only if some fetch was judged and none of them was in good
// order.
void Impl::CheckTimeouts(ActiveDownload& download, TimePoint now, bool& stalled) {
  DownloadRef self(&download);
  stalled = true;
  const StandardDownloaderParameters& p = parameters_;
  bool dynamic = (download.Request().flags & DOWNLOAD_FLAG_DYNAMIC) != 0;
  bool looked = false, delivering = false, wantNew = false;

  // Feeds zero bytes for the time since the last sample into the host's meter, so the measured
  // rate of a quiet host falls instead of staying at its last good value.
  auto zeroSample = [now](FetchOperation& op) {
    if (op.host) op.host->meter.Add(0, now - op.lastSampleTime, now);
    op.lastSampleTime = now;
  };
  // The cancelled mark makes later checks skip the fetch while its End is still outstanding, so it
  // is cancelled once. A failing cancellation is only logged.
  auto cancel = [&download](FetchOperation& op) {
    op.cancelled = true;
    op.timedOut = true;
    FetchError e = download.CancelFetch(op);
    if (e != FETCH_OK)
      QHL_LOG(LOG_ERROR, kChannel, "error in cancellation of fetch ID %d: %s", op.fetchId, FetchErrorToString(e));
  };

  for (FetchOperation& op : download.Fetches()) {
    if (op.cancelled) continue;
    if (op.begun) {
      looked = true;
      Duration idle = now - op.lastDataTime;
      bool hard = false;
      if (op.softDelivery) {
        if (idle > p.hardDeliveryTimeout) {
          hard = true;
        } else {
          zeroSample(op);
          continue;
        }
      } else if (idle > p.softDeliveryTimeout && !dynamic) {
        QHL_LOG(LOG_DEBUG, kChannel, "fetch ID %d of download %d failed deliver data (soft timeout)", op.fetchId,
                download.Id());
        op.softDelivery = true;
        // A quiet fetch asks for another host only if no fetch before it in the list is
        // delivering.
        if (!delivering && !download.ended) wantNew = true;
        zeroSample(op);
        continue;
      } else if (idle > p.hardDeliveryTimeout) {
        hard = true;
      } else {
        // Withdraws the wish of a quiet fetch earlier in the list; together with the delivering
        // flag this makes the outcome independent of the order of fetches.
        wantNew = false;
        delivering = true;
        stalled = false;
        continue;
      }
      if (hard) {
        QHL_LOG(LOG_DEBUG, kChannel, "fetch ID %d of download %d failed deliver data (hard timeout), cancel operation",
                op.fetchId, download.Id());
        // A fetch that goes straight from good order to the hard limit, as one for dynamic content
        // does because it has no soft stage, does not count as stalled on this check.
        bool wasSoft = op.softDelivery;
        cancel(op);
        if (wasSoft)
          zeroSample(op);
        else
          stalled = false;
      }
    } else if (op.sentTime == 0) {
      continue;  // not sent yet: live, nothing to judge
    } else {
      looked = true;
      // The clock runs from sending, not from asking the fetcher, so time spent waiting for a
      // connection is not held against the host. With the defaults the soft limit is passed at
      // 5.001 s but not at exactly 5 s.
      Duration waited = now - op.sentTime;
      bool hard = false;
      if (op.softStart) {
        if (waited > p.hardStartTimeout)
          hard = true;
        else
          continue;
      } else if (waited > p.softStartTimeout && !dynamic) {
        QHL_LOG(LOG_DEBUG, kChannel, "fetch ID %d of download %d failed to start (soft timeout)", op.fetchId,
                download.Id());
        op.softStart = true;
        // Once the download has begun through another fetch, a slow start here is no reason to add
        // a host.
        if (!delivering && !download.begun) wantNew = true;
        continue;
      } else if (waited > p.hardStartTimeout) {
        hard = true;
      } else {
        stalled = false;
        continue;
      }
      if (hard) {
        QHL_LOG(LOG_DEBUG, kChannel, "fetch ID %d of download %d failed to start (hard timeout), cancel operation",
                op.fetchId, download.Id());
        bool wasSoft = op.softStart;
        cancel(op);
        if (!wasSoft) stalled = false;
      }
    }
  }
  // With no fetch, or only unsent or cancelled ones, there is no evidence of a stall.
  if (!looked) stalled = false;

  uint32_t live = download.LiveFetchCount();
  // Cancelling a fetch may have ended the download or moved it off the active list, and then no
  // new fetch may start.
  if (download.ended || download.queue != ActiveDownload::QUEUE_ACTIVE) return;
  // A live count of zero also covers the first fetch of a new or formerly pending download.
  if (live == 0 || wantNew) StartFetch(download, now);
}

// ---- Starting fetches -------------------------------------------------------

DownloadError Impl::SelectHosts(ActiveDownload& download, TimePoint now, detail::DlHostInfo** hosts, uint32_t& count,
                                uint32_t& usable) {
  count = 0;
  usable = 0;
  // A retry that has begun stays with its host. If that host is at its limit the count stays 0
  // with no error, and StartFetch parks the download.
  if (download.retry && download.begun && download.pinnedHost) {
    detail::DlHostInfo* pinned = download.pinnedHost;
    // The limit is read as the first uint32_t of the fetcher's parameter block, so a fetcher's
    // parameters must begin with that value. Without a fetcher or parameters there is no limit.
    uint32_t limit = ~uint32_t{0};
    if (pinned->server && pinned->server->fetcher)
      if (auto* first = static_cast<const uint32_t*>(pinned->server->fetcher->GetParameters())) limit = *first;
    if (pinned->runningFetches < limit) {
      hosts[count++] = pinned;
      usable = 1;
    }
    return DOWNLOAD_OK;
  }
  auto set = download.Set();
  if (!set) return DOWNLOAD_OK;
  // Hosts already serving this download are left out, so a race adds a different host.
  std::vector<detail::DlHostInfo*> skip;
  for (const FetchOperation& op : download.Fetches())
    if (op.host) skip.push_back(op.host);
  // The first fetch of a retry goes to a single host; in other cases the set may offer up to four
  // to race.
  uint32_t maximum = download.Fetches().empty() && download.retry ? 1 : kMaxHosts;
  return set->SelectHosts(download.Request(), now, hosts, count, usable, maximum, download.fallbackMode, skip.data(),
                          static_cast<uint32_t>(skip.size()));
}

// Chooses hosts, applies the throughput and attempt limits, plans the byte range and sends one
// fetch per chosen host. Each stage may stop the rest by failing the download, parking it, or
// leaving the running fetches to finish.
void Impl::StartFetch(ActiveDownload& download, TimePoint now) {
  DownloadRef self(&download);
  const DownloadRequest& request = download.Request();
  uint32_t flags = download.retry ? uint32_t{FETCH_FLAG_NO_CACHE} : 0u;
  flags |= TierTwoFlags(PathOf(request));
  auto set = download.Set();
  if (!set) return;
  // Both bits are needed. A retry sets just the no-cache one and so stays with the regular servers
  // unless the path's own flags supply the other.
  download.fallbackMode = (flags & kFallbackFlags) == kFallbackFlags && set->FallbackServerCount() > 0;

  detail::DlHostInfo* hosts[kMaxHosts];
  uint32_t count = 0, usable = 0;
  DownloadError error = SelectHosts(download, now, hosts, count, usable);
  if (error != DOWNLOAD_OK) {
    QHL_LOG(LOG_ERROR, kChannel, "failed to select host for download %d: %s", download.Id(),
            DownloadErrorToString(error));
    download.Fail(error);
    return;
  }
  // Must precede the test for a zero count, because an exceeded limit sets the count to 0.
  const uint64_t cap = ThroughputCap(download, *set, count);
  if (count == 0) {
    // A download with fetches still running stays active; it merely gets no further host.
    if (!download.Fetches().empty()) {
      QHL_LOG(LOG_NOISE, kChannel, "no additional hosts available for download %d", download.Id());
      return;
    }
    MoveToPending(download);
    QHL_LOG(LOG_DEBUG, kChannel, "no host available for download %d, moved to pending", download.Id());
    return;
  }
  uint32_t limit = 0;
  if (!WithinAttemptLimit(download, usable, &limit)) return;

  FetchRequest fetch;
  uint64_t offset = 0, size = kAllOnes;
  if (!PlanFetch(download, cap, fetch, offset, size)) return;
  if ((request.flags & (DOWNLOAD_FLAG_DISABLE_HOST_RACING | DOWNLOAD_FLAG_DYNAMIC)) && count > 1) {
    QHL_LOG(LOG_INFO, kChannel, "download %d restricted to one fetch operation", download.Id());
    count = 1;
  }
  // Stops at the first host that fails, since the download may have ended by then.
  for (uint32_t i = 0; i < count; ++i)
    if (!StartFetchOnHost(download, *hosts[i], fetch, flags, offset, size, limit)) return;
}

// Shares the rate left under the set's limit among the chosen hosts for one update interval. With
// an interval of 1 s, a limit of 50000, a rate of 0 and two hosts, each fetch gets 25000 bytes. A
// rate above the limit sets the count to 0, which holds the download back.
uint64_t Impl::ThroughputCap(ActiveDownload& download, StandardDownloadServerSet& set, uint32_t& count) {
  uint64_t cap = kAllOnes;
  if (count > 0 && set.HasThroughputLimit()) {
    double limit = set.GetThroughputLimit(), rate = set.CurrentRate();
    if (rate > limit) {
      count = 0;
    } else {
      double seconds = static_cast<double>(parameters_.updateInterval / kNanosecondsPerMillisecond) / 1000.0;
      // The floor of 1000 bytes keeps a fetch from shrinking to nothing when the rate is close to
      // the limit.
      cap = std::max<uint64_t>(static_cast<uint64_t>(seconds * (limit - rate) / count), 1000);
      QHL_LOG(LOG_NOISE, kChannel, "download ID %d: limiting throughput to %f kb/s per selected host", download.Id(),
              static_cast<double>(cap) / 1000.0);
    }
  }
  return cap;
}

// A retry gets the smaller of the two limits; otherwise the per-host limit grows with the usable
// hosts up to maxAttempts. With 5 attempts in all, 2 per host and two usable hosts, the limit is
// 4.
bool Impl::WithinAttemptLimit(ActiveDownload& download, uint32_t usable, uint32_t* limit) {
  *limit = download.retry ? std::min(parameters_.maxAttempts, parameters_.attemptsPerHost)
                          : std::min(parameters_.maxAttempts, parameters_.attemptsPerHost * usable);
  // limitReached is a latch: a larger limit later, from more usable hosts, does not reopen the
  // download.
  if (download.attempts < *limit && !download.limitReached) return true;
  QHL_LOG(LOG_INFO, kChannel, "fetch limit exceeded for download ID %d (%d/%d attempts)", download.Id(),
          download.attempts, *limit);
  download.limitReached = true;
  // While fetches are running one of them may still complete the download, so it fails only when
  // none is left.
  if (download.Fetches().empty()) {
    QHL_LOG(LOG_ERROR, kChannel, "failing download ID %d: fetch limit exceeded", download.Id());
    download.Fail(DOWNLOAD_ERR_NOT_AVAILABLE);
  }
  return false;
}

// Fills in the request type and range. A size request leaves offset and size at the caller's
// defaults, and an unknown type fails the download.
bool Impl::PlanFetch(ActiveDownload& download, uint64_t cap, FetchRequest& fetch, uint64_t& offset, uint64_t& size) {
  const DownloadRequest& request = download.Request();
  if (request.type == DOWNLOAD_REQ_SIZE) {
    fetch.type = FETCH_REQ_SIZE;
    return true;
  }
  if (request.type != DOWNLOAD_REQ_GET) {
    download.Fail(DOWNLOAD_ERR_INVALID_ARGUMENT);
    return false;
  }
  fetch.type = FETCH_REQ_GET;
  // Dynamic content may differ between two fetches, so parts of them cannot be joined and delivery
  // starts over.
  if ((request.flags & DOWNLOAD_FLAG_DYNAMIC) && download.currentOffset > request.offset) {
    download.RestartAtRequestOffset();
    QHL_LOG(LOG_NOISE, kChannel, "dynamic content, restarting at offset %d", request.offset);
  }
  uint64_t known = download.downloadSize != kAllOnes ? download.downloadSize : request.size;
  uint64_t delivered = download.currentOffset - request.offset;
  offset = download.currentOffset;
  // A bounded request asks for what is still missing: of 200000 bytes with 50000 delivered, the
  // next fetch asks for 150000 at offset 50000, before the cap.
  size = request.size == kAllOnes ? kAllOnes : known - delivered;
  size = std::min(size, cap);
  return true;
}

bool Impl::StartFetchOnHost(ActiveDownload& download, detail::DlHostInfo& host, FetchRequest& fetch, uint32_t flags,
                            uint64_t offset, uint64_t size, uint32_t limit) {
  const DownloadRequest& request = download.Request();
  detail::DlServerInfo* server = host.server;
  URL url = URL::Combined(server->url, URL::CopyComponents(request.path, URL::RESOURCE));
  // Checked again per host, because one StartFetch call may send several. With a limit of 5 and 4
  // attempts made, the first host gets the fifth and the second is refused, while the first fetch
  // runs on.
  if (download.attempts >= limit) {
    download.limitReached = true;
    QHL_LOG(LOG_WARNING, kChannel,
            "fetch attempt limit reached for download request ID %d, (%s, offset %s, size %s, %d/%d attempts)",
            download.Id(), url.ToString(), SizeText(request.offset), SizeText(request.size), download.attempts, limit);
    return false;
  }
  ++download.attempts;
  // The same request object serves all hosts of a race, so the resource and the flags are set
  // afresh; a proxy flag from the previous host must not carry over.
  fetch.resource = FetchResource();
  fetch.resource.address = host.address;
  fetch.resource.offset = offset;
  fetch.resource.size = size;
  fetch.priority = static_cast<int32_t>(request.priority);
  fetch.flags = flags;
  fetch.resource.url = url;
  RouteThroughProxy(*server, fetch);
  // Read back because routing may have added a scheme; the log lines then show the address
  // actually asked for.
  url = fetch.resource.url;
  std::string address = AddressText(host.address);
  if (server->fallback) {
    CountFallbackCall();
    QHL_LOG(LOG_INFO, kChannel, "Download by using fallback server: %s(%s), offset=%d, size=%d", address,
            url.ToString(), offset, size);
  }
  QHL_LOG(LOG_NOISE, kChannel, "requesting resource '%s' from host address %s, %s, offset=%d, size=%d", url.ToString(),
          address, FetchRequestTypeToString(fetch.type), offset, size);
  // Done before sending, since the download is itself the sink and needs the host and offset when
  // the fetch reports back. A failed send clears them again below.
  download.PrepareFetch(Corvanta::Lock::RefPtr<detail::DlServerInfo>(server), &host, offset);
  if (SendFetch(*server, fetch, &download) == 0) {
    download.PrepareFetch(Corvanta::Lock::RefPtr<detail::DlServerInfo>(), nullptr, 0);
    QHL_LOG(LOG_ERROR, kChannel, "failed to start fetch operation for download %d", download.Id());
    download.Fail(DOWNLOAD_ERR_FAILURE);
    return false;
  }
  return true;
}

// Does nothing for a direct server. For a proxied one it supplies "http" where the URL has no
// scheme and sets the proxy flag.
void Impl::RouteThroughProxy(const detail::DlServerInfo& server, FetchRequest& fetch) {
  if (!server.proxied) return;
  if (!fetch.resource.url.Scheme())
    fetch.resource.url =
        URL::Combined(URL::FromComponents("http", nullptr, nullptr, 0, nullptr, nullptr, nullptr), fetch.resource.url);
  fetch.flags |= FETCH_FLAG_PROXY;
}

// Returns the fetch id, or 0 if the server has no fetcher or the fetcher declines.
uint64_t Impl::SendFetch(detail::DlServerInfo& server, const FetchRequest& fetch, FetchSink* sink) {
  if (!server.fetcher) return 0;
  // The fetcher writes its result after the fetch's End: the slot lives in
  // the completion it keeps until then.
  Action completion;
  // The function does nothing: callers learn the outcome through the sink's End, and the object
  // exists only to provide storage for the error.
  auto* slot = Action::Emplace<detail::ResultFn<void (*)(FetchError&), FetchError>>(completion, [](FetchError&) {});
  return server.fetcher->Fetch(fetch, sink, slot->Get<0>(), std::move(completion));
}

// ---- Cancelling and shutting down -------------------------------------------

void Impl::Cancel(uint64_t id) {
  std::weak_ptr<Impl> weak = weak_from_this();
  services_.dispatcher->Post(MakeAction([weak, id] {
    if (auto self = weak.lock()) self->DoCancel(id);
  }));
}

void Impl::CancelSet(const char* name) {
  std::weak_ptr<Impl> weak = weak_from_this();
  // Copied into a string, as the caller's pointer need not outlive this call; null means the
  // default set.
  std::string wanted = name ? name : "default";
  services_.dispatcher->Post(MakeAction([weak, wanted] {
    if (auto self = weak.lock()) self->DoCancelSet(wanted);
  }));
}

void Impl::Shutdown() { Shutdown(Action()); }

bool Impl::Shutdown(Action&& completion) {
  QHL_LOG(LOG_DEBUG, kChannel, "shutdown request");
  // Set before posting, so Download refuses new requests from this moment although the running
  // ones are cancelled later.
  shutDown_.store(true);
  std::weak_ptr<Impl> weak = weak_from_this();
  return services_.dispatcher->Post(MakeAction([weak, done = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->DoShutdown(std::move(done));
  }));
}

// Failing comes first, so the download's result is the cancellation before its fetches are told to
// stop. The local reference keeps it alive between the two steps.
void Impl::CancelDownload(ActiveDownload& download) {
  DownloadRef self(&download);
  download.Fail(DOWNLOAD_CANCELED);
  download.CancelFetches();
}

void Impl::DoCancel(uint64_t id) {
  if (DownloadRef d = FindQueued(id, active_)) return CancelDownload(*d.Get());
  if (DownloadRef d = pending_->Find(id)) {
    // Pending downloads are failed and then taken off the queue here, with no fetches to cancel on
    // this path.
    d->Fail(DOWNLOAD_CANCELED);
    RemoveFromQueues(*d.Get());
  }
}

void Impl::DoCancelSet(const std::string& name) {
  std::shared_ptr<StandardDownloadServerSet> set = FindServerSet(name);
  if (!set) return;
  // Copied because cancelling changes the list being walked.
  std::vector<DownloadRef> active(active_.begin(), active_.end());
  for (const DownloadRef& d : active)
    if (d->queue == ActiveDownload::QUEUE_ACTIVE && d->Set() == set) CancelDownload(*d.Get());
  for (const DownloadRef& d : pending_->Snapshot()) {
    // Tested again for each entry, since an earlier cancellation may have started or ended it.
    if (d->queue != ActiveDownload::QUEUE_PENDING || d->Set() != set) continue;
    d->Fail(DOWNLOAD_CANCELED);
    RemoveFromQueues(*d.Get());
  }
}

void Impl::DoShutdown(Action&& completion) {
  QHL_LOG(LOG_NOISE, kChannel, "shutdown: canceling %d active downloads", active_.size());
  std::vector<DownloadRef> active(active_.begin(), active_.end());
  // All downloads leave the active list before the first one is cancelled, so whatever a
  // cancellation sets off finds none of the others there.
  for (const DownloadRef& d : active) RemoveFromQueues(*d.Get());
  for (const DownloadRef& d : active) CancelDownload(*d.Get());
  QHL_LOG(LOG_NOISE, kChannel, "shutdown: canceling %d pending downloads", pending_->Size());
  for (const DownloadRef& d : pending_->Snapshot()) {
    d->Fail(DOWNLOAD_CANCELED);
    RemoveFromQueues(*d.Get());
  }
  QHL_LOG(LOG_NOISE, kChannel, "shutdown: fetcher shutdown");
  auto job = std::make_shared<ShutdownFetchers>();
  {
    // The lock covers just the emptying of the registry. The fetchers are shut down after it is
    // released, because their callbacks may run code that takes it again.
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (auto& entry : fetchers_) job->fetchers.push_back(std::move(entry.second));
    fetchers_.clear();
  }
  job->completion = std::move(completion);
  // The local pointer may go out of scope while fetchers are still closing; the pending callback
  // then holds the job.
  job->Next();
}

}  // namespace qhl
