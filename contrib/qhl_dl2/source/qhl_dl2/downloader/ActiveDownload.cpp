/*
 * Carries one download from its fetches to the caller's sink. Init, Issue, Begin, Content and End
 * are called per fetch, and several fetches may supply the same range. They share currentOffset,
 * the next byte wanted, which already counts bytes still in the buffer; Content trims overlap
 * against it and refuses gaps. End turns a fetch's error into a host penalty, a failure or a
 * further attempt. Finish closes the sink and runs the completion, after which Retire keeps track
 * of the download until its remaining fetches have ended.
 */
#include "qhl_dl2/downloader/ActiveDownload.h"

#include <algorithm>
#include <cstring>

#include "base/hash/Hex.h"
#include "base/string/Search.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";
// Stands for an unknown size. As the largest value it drops out of std::min whenever the other
// size is known.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Bytes from `offset` to the end of a resource of `total` bytes.
uint64_t Rest(uint64_t total, uint64_t offset) { return total > offset ? total - offset : 0; }

std::string PathOf(const DownloadRequest& request) { return request.path.Path() ? request.path.Path() : ""; }

// Finishes the context, so it must be set up again before more data is hashed. The 16 digest bytes
// give 32 hex digits and a terminator, hence 33.
std::string Md5Text(Corvanta::Hash::MD5Context& context) {
  uint8_t digest[16];
  Corvanta::Hash::MD5Final(&context, digest);
  char text[33];
  Corvanta::Hash::DigestToHex(digest, text, sizeof text);
  return Corvanta::String::ToLower(std::string(text, 32));
}

std::string AddressText(const NetworkAddress& address) {
  char buffer[kNetworkAddressTextSize];
  return address.Format(buffer, sizeof buffer);
}

}  // namespace

// ---- Counted references -----------------------------------------------------

using Impl = StandardDownloaderImpl;

Impl::DownloadRef::DownloadRef(ActiveDownload* download) : download_(download) {
  if (download_) download_->AddRef();
}
Impl::DownloadRef::DownloadRef(const DownloadRef& other) : DownloadRef(other.download_) {}
// The source is left null, so its destructor drops no count.
Impl::DownloadRef::DownloadRef(DownloadRef&& other) noexcept : download_(std::exchange(other.download_, nullptr)) {}
// The parameter is taken by value: the new reference is counted before the old one is dropped with
// `other`, which also makes self-assignment harmless.
Impl::DownloadRef& Impl::DownloadRef::operator=(DownloadRef other) noexcept {
  std::swap(download_, other.download_);
  return *this;
}
Impl::DownloadRef::~DownloadRef() {
  if (download_) download_->DropRef();
}

// ---- Container --------------------------------------------------------------

void Impl::ActiveDownloadContainer::Erase(ActiveDownload* download) {
  std::list<ActiveDownload> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Relinks the node through the iterator the download keeps, without a search or a copy; self_
    // must therefore still point into downloads_.
    gone.splice(gone.begin(), downloads_, download->self_);
  }
  // Destroyed outside the lock: the download releases the caller's sink and
  // may hold the last reference to this container.
}

size_t Impl::ActiveDownloadContainer::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloads_.size();
}

// ---- The download -----------------------------------------------------------

Impl::ActiveDownload::ActiveDownload(ActiveDownloadContainer* container, uint64_t id, const DownloadRequest& request,
                                     DownloadSink* sink, DownloadError* error, Action&& completion,
                                     std::weak_ptr<StandardDownloaderImpl> impl,
                                     std::weak_ptr<StandardDownloadServerSet> set)
    : container_(container),
      id_(id),
      setName_(request.ServerSetName()),
      request_(request),
      sink_(sink),
      error_(error),
      completion_(std::move(completion)),
      impl_(std::move(impl)),
      set_(std::move(set)) {
  // The copied request would otherwise go on pointing at the caller's text. It now points into
  // setName_, which must not change after this.
  request_.serverSet = setName_.c_str();
  retry = (request.flags & DOWNLOAD_FLAG_RETRY) != 0;
  currentOffset = request.offset;
}

Impl::ActiveDownload::~ActiveDownload() { QHL_LOG(LOG_NOISE, kChannel, "download ID %d deleted", id_); }

void Impl::ActiveDownload::Release() {
  // The download's own reference may be the last one and dies inside Erase, so this local one
  // keeps the container alive until Erase returns. No member may be touched afterwards.
  Corvanta::Lock::RefPtr<ActiveDownloadContainer> container = container_;
  container->Erase(this);
}

Impl::FetchOperation* Impl::ActiveDownload::FindFetch(uint64_t fetchId) {
  for (FetchOperation& op : fetches_)
    if (op.fetchId == fetchId) return &op;
  return nullptr;
}

// Cancelled fetches stay in the list until their End arrives, so the list's size would count too
// many.
uint32_t Impl::ActiveDownload::LiveFetchCount() const {
  uint32_t live = 0;
  for (const FetchOperation& op : fetches_) live += op.cancelled ? 0 : 1;
  return live;
}

std::string Impl::ActiveDownload::From(const FetchOperation& op) const {
  std::string url = op.server ? op.server->url.ToString() : "";
  return " from " + AddressText(op.address) + ", " + url;
}

// Leaves the choice for the next Init to pick up. There is room for one, so a second call before
// that Init replaces the first.
void Impl::ActiveDownload::PrepareFetch(const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server,
                                        detail::DlHostInfo* host, uint64_t offset) {
  nextServer_ = server;
  nextHost_ = host;
  nextOffset_ = offset;
}

// Lets the fetches outlive the server and host records. Later callbacks find null and skip the
// host's counters and penalties.
void Impl::ActiveDownload::Orphan() {
  for (FetchOperation& op : fetches_) {
    op.server.Reset();
    op.host = nullptr;
  }
  pinnedHost = nullptr;
}

void Impl::ActiveDownload::RestartAtRequestOffset() {
  // Must come before the rewind, because Flush works out where the buffered bytes start from
  // currentOffset.
  if (fill_ > 0) Flush();
  currentOffset = request_.offset;
  if (retry) Corvanta::Hash::MD5Init(&md5_);
}

void Impl::ActiveDownload::Init(uint64_t fetchId, const FetchRequest& request) {
  QHL_LOG(LOG_NOISE, kChannel, "Init() called for fetch ID %d of download %d", fetchId, id_);
  TimePoint now = SteadyNow();
  if (auto impl = impl_.lock()) now = impl->Now();
  FetchOperation& op = fetches_.emplace_back();
  op.fetchId = fetchId;
  op.server = std::move(nextServer_);
  op.host = std::exchange(nextHost_, nullptr);
  op.address = op.host ? op.host->address : request.resource.address;
  op.offset = nextOffset_;
  op.size = request.resource.size;
  op.lastDataTime = op.lastSampleTime = now;
  // RemoveFetch takes this count back, so a fetch added here has to end there.
  if (op.host) ++op.host->runningFetches;
  QHL_LOG(LOG_NOISE, kChannel, "added fetch ID %d to download %d (%d total fetch operations for request)", fetchId, id_,
          fetches_.size());
}

void Impl::ActiveDownload::Issue(uint64_t fetchId, const FetchResource&) {
  QHL_LOG(LOG_NOISE, kChannel, "Issue() called for fetch ID %d of download %d", fetchId, id_);
  if (FetchOperation* op = FindFetch(fetchId)) {
    auto impl = impl_.lock();
    op->sentTime = impl ? impl->Now() : SteadyNow();
  }
}

bool Impl::ActiveDownload::Begin(uint64_t fetchId, const FetchResource& response) {
  DownloadRef self(this);
  QHL_LOG(LOG_NOISE, kChannel,
          "Begin() called for fetch ID %d of download %d: resource.offset=%d, resource.size=%d, "
          "resource.totalSize=%d",
          fetchId, id_, response.offset, response.size, response.totalSize);
  if (rejected) return false;
  auto impl = impl_.lock();
  FetchOperation* op = FindFetch(fetchId);
  if (!impl || !op) return false;
  TimePoint now = impl->Now();
  std::string path = request_.path.ToString();

  // A response that starts before what the fetch asked for ignored the range
  // (a plain 200); one that starts after the delivered bytes would leave a gap.
  // A size request asks for no range.
  bool sizeOnly = request_.type == DOWNLOAD_REQ_SIZE;
  if (!sizeOnly && (response.offset < request_.offset || response.offset < op->offset)) {
    QHL_LOG(LOG_ERROR, kChannel, "data rejected for set '%s', path '%s', offset %d: received resource offset %d%s",
            setName_, path, request_.offset, response.offset, From(*op));
    // Lets Reinterpret turn the fetcher's rejection into a protocol error, which puts the blame on
    // the host.
    op->misplaced = true;
    return false;
  }
  if (!sizeOnly && response.offset > currentOffset) {
    QHL_LOG(LOG_ERROR, kChannel, "data rejected for set '%s', path '%s': skipped content%s", setName_, path, From(*op));
    op->misplaced = true;
    return false;
  }

  bool dynamic = (request_.flags & DOWNLOAD_FLAG_DYNAMIC) != 0;
  // The sink has already been told its sizes, so a later response only fills in unknown ones.
  // Where known sizes disagree, dynamic content takes over the new value; otherwise the old one
  // stays and a warning is logged.
  if (begun) {
    if (totalSize == kAllOnes && response.totalSize != kAllOnes) totalSize = response.totalSize;
    // The download's span always starts at the request's offset, wherever
    // this response starts.
    if (downloadSize == kAllOnes && response.totalSize != kAllOnes)
      downloadSize = std::min(request_.size, Rest(response.totalSize, request_.offset));
    if (response.size != kAllOnes && response.size > downloadSize) {
      if (dynamic) {
        QHL_LOG(LOG_INFO, kChannel, "adjusting download size for fetch ID %d of download %d to %d (dynamic content)",
                fetchId, id_, response.size);
        downloadSize = response.size;
      } else {
        QHL_LOG(LOG_WARNING, kChannel,
                "inconsistent download size reported for fetch ID %d of download %d (expected %d, got %d)%s", fetchId,
                id_, downloadSize, response.size, From(*op));
      }
    }
    if (response.totalSize != kAllOnes && response.totalSize != totalSize) {
      if (dynamic) {
        QHL_LOG(LOG_INFO, kChannel, "adjusting download size for fetch ID %d of download %d to %d (dynamic content)",
                fetchId, id_, response.totalSize);
        totalSize = response.totalSize;
      } else {
        QHL_LOG(LOG_WARNING, kChannel,
                "inconsistent resource size reported for fetch ID %d of download %d (expected %d, got %d)%s", fetchId,
                id_, totalSize, response.totalSize, From(*op));
      }
    }
  } else {
    // A size the request knows holds even when the response does not tell
    // the total.
    uint64_t size = response.totalSize == kAllOnes ? request_.size
                                                   : std::min(request_.size, Rest(response.totalSize, request_.offset));
    // For 500 bytes at offset 1000, a total of 1200 leaves min(500, 200) = 200, an unknown total
    // keeps 500, and a total of 900 gives 0.
    DownloadResource resource{id_, request_.offset, size, response.totalSize};
    if (!sink_->Begin(id_, resource)) {
      QHL_LOG(LOG_INFO, kChannel, "download rejected by target on Begin");
      rejected = true;
      return false;
    }
    downloadSize = size;
    totalSize = response.totalSize;
    begun = true;
    // In retry mode the first host to answer becomes the only source. Fetches at other hosts are
    // cancelled here and Content refuses their data, so the MD5 is not a mix of several hosts'
    // bytes.
    if (retry) {
      Corvanta::Hash::MD5Init(&md5_);
      pinnedHost = op->host;
      for (FetchOperation& other : fetches_) {
        if (other.cancelled || other.host == op->host) continue;
        FetchError e = CancelFetch(other);
        if (e != FETCH_OK)
          QHL_LOG(LOG_ERROR, kChannel, "error in cancellation of fetch ID %d: %s%s", other.fetchId,
                  FetchErrorToString(e), From(other));
        other.cancelled = true;
      }
    }
  }

  op->begun = true;
  op->softStart = false;
  op->lastDataTime = op->lastSampleTime = now;

  // A size request needs no content, so the first response completes it; checking `ended` keeps a
  // second response from doing so again. The result is stored before Complete because that runs
  // the caller's completion.
  if (request_.type == DOWNLOAD_REQ_SIZE && !ended) {
    QHL_LOG(LOG_DEBUG, kChannel, "download ID %d (size request) complete on Begin() call", id_);
    *error_ = DOWNLOAD_OK;
    Complete(DOWNLOAD_OK, fetchId);
  }
  return true;
}

bool Impl::ActiveDownload::Content(uint64_t fetchId, const void* bytes, uint64_t offset, uint32_t length) {
  DownloadRef self(this);
  QHL_LOG(LOG_NOISE, kChannel, "Content() called for fetch ID %d of download %d with offset %d and size %d", fetchId,
          id_, offset, length);
  auto impl = impl_.lock();
  FetchOperation* op = FindFetch(fetchId);
  if (rejected || !impl || !op) return false;
  // Refusing a gap here also means that offset is at most currentOffset below, so the subtraction
  // for `behind` cannot wrap.
  if (offset > currentOffset) {
    QHL_LOG(LOG_ERROR, kChannel, "data offset violation by fetcher: current offset=%d, content offset=%d",
            currentOffset, offset);
    return false;
  }
  TimePoint now = impl->Now();
  // Counted ahead of the checks below, so late and duplicate bytes enter the totals as well.
  impl->AddReceivedBytes(length, now);
  if (auto set = set_.lock()) set->Feed(length, now);
  if (currentOffset >= offset + kMaxLag) {
    QHL_LOG(LOG_WARNING, kChannel, "fetcher content lag, data rejected");
    return false;
  }
  // The buffer holds one fetch's bytes at a time, because Flush reports a single address and URL
  // for all of them. A chunk that brings nothing new leaves the other fetch's buffer alone.
  if (bufferOwner_ != kNoFetch && bufferOwner_ != fetchId && offset + length > currentOffset) {
    if (!Flush()) {
      QHL_LOG(LOG_INFO, kChannel, "download rejected by target on Content (1)");
      return false;
    }
  }
  if (retry && op->host != pinnedHost) {
    QHL_LOG(LOG_WARNING, kChannel, "rejecting retry data from host %s<%d>", AddressText(op->address),
            op->host ? op->host->id : 0);
    return false;
  }
  // Skipped when no time has passed since the last sample, so the meter is not given a zero
  // interval.
  if (now > op->lastSampleTime && op->host) op->host->meter.Add(length, now - op->lastSampleTime, now);
  op->lastDataTime = op->lastSampleTime = now;
  op->softDelivery = false;

  uint64_t behind = currentOffset - offset;
  if (behind > impl->Parameters().lagThreshold) return false;
  // With currentOffset 1500, a chunk of 400 bytes at 1000 is wholly old; it is dropped, but the
  // fetch may go on and catch up. A chunk of 800 bytes loses its first 500 and has 300 left.
  if (behind >= length) return true;

  const uint8_t* part = static_cast<const uint8_t*>(bytes) + behind;
  uint64_t remaining = length - behind;
  const uint64_t expectedEnd = ExpectedEnd();
  // With an end of 2000 and currentOffset at 1900, 300 bytes are cut to 100. The inner std::min
  // gives zero instead of wrapping if currentOffset is already past the end.
  if (expectedEnd != kAllOnes && remaining > expectedEnd - std::min(expectedEnd, currentOffset)) {
    QHL_LOG(LOG_WARNING, kChannel,
            "received bytes beyond expected span. Rec-Offset: '%d' Rec-Size: '%d' Exp-Offset: '%d' Exp-Size: '%d'",
            currentOffset, remaining, request_.offset, downloadSize);
    remaining = expectedEnd - std::min(expectedEnd, currentOffset);
  }
  if (fill_ == 0 && remaining >= kBufferSize) {
    // In order with nothing buffered: the sink takes the fetcher's bytes where
    // they lie; a trip through the buffer would only copy them once more.
    return DeliverUnbuffered(*op, fetchId, part, remaining) && Delivered(fetchId);
  }
  bufferOwner_ = fetchId;
  // Copies what still fits. With room for 100 bytes and 300 left, 100 fill the buffer, it is
  // flushed, and the other 200 are handled below.
  uint64_t take = std::min<uint64_t>(remaining, kBufferSize - fill_);
  std::memcpy(BufferAt(fill_, take), part, take);
  fill_ += static_cast<uint32_t>(take);
  // Moves on before the sink has seen the bytes, which is why Flush reports their start as
  // currentOffset minus fill_.
  currentOffset += take;
  part += take;
  remaining -= take;
  if (fill_ == kBufferSize && !Flush()) {
    QHL_LOG(LOG_INFO, kChannel, "download rejected by target on Content (2)");
    return false;
  }
  // Bytes remain only if the buffer was just filled and flushed. It is empty now, so direct
  // delivery keeps the order.
  if (remaining > 65535) {
    if (!DeliverUnbuffered(*op, fetchId, part, remaining)) return false;
  } else if (remaining > 0) {
    std::memcpy(BufferAt(0, remaining), part, remaining);
    fill_ = static_cast<uint32_t>(remaining);
    bufferOwner_ = fetchId;
    currentOffset += remaining;
  }
  return Delivered(fetchId);
}

// The buffer must be empty, or these bytes would overtake the ones in it. Unlike on the buffered
// path, currentOffset moves only after the sink has accepted.
bool Impl::ActiveDownload::DeliverUnbuffered(const FetchOperation& op, uint64_t fetchId, const uint8_t* part,
                                             uint64_t size) {
  QHL_LOG(LOG_NOISE, kChannel, "flushing %d bytes of data at offset %d for fetch ID %d and download %d (large flush)",
          size, currentOffset, fetchId, id_);
  DownloadContent content{part, static_cast<uint32_t>(size), currentOffset, op.address,
                          op.server ? &op.server->url : nullptr};
  if (!Deliver(content)) {
    rejected = true;
    QHL_LOG(LOG_INFO, kChannel, "download rejected by target on Content (3)");
    return false;
  }
  currentOffset += size;
  return true;
}

bool Impl::ActiveDownload::Delivered(uint64_t fetchId) {
  const uint64_t expectedEnd = ExpectedEnd();
  // Completes the download once the whole span is in, even while fetches still run. With an
  // unknown size this never applies, and EndWell decides instead.
  if (expectedEnd != kAllOnes && currentOffset == expectedEnd && !ended) {
    QHL_LOG(LOG_DEBUG, kChannel, "download ID %d completed on Content() call", id_);
    if (bufferOwner_ == fetchId && !Flush()) return false;
    // The download can be over, and the next one choosing hosts, before this
    // fetch ends: its connection is free already.
    FetchOperation* op = FindFetch(fetchId);
    // The flag lets a fetch raise `finishing` once; RemoveFetch lowers it when the fetch goes.
    if (op && op->host && !op->answered) {
      op->answered = true;
      ++op->host->finishing;
      op->host->answered = true;
    }
    *error_ = DOWNLOAD_OK;
    Complete(DOWNLOAD_OK, fetchId);
  }
  return true;
}

uint64_t Impl::ActiveDownload::ExpectedEnd() const {
  if (downloadSize == kAllOnes) return kAllOnes;
  // Offset 1000 and size 500 end at 1500. A sum that would overflow is capped one below kAllOnes,
  // since that value means unknown.
  return downloadSize > kAllOnes - request_.offset ? kAllOnes - 1 : request_.offset + downloadSize;
}

bool Impl::ActiveDownload::EndedShort(const FetchOperation& op) const {
  if (ended || request_.type == DOWNLOAD_REQ_SIZE) return false;
  uint64_t end = ExpectedEnd();
  if (end == kAllOnes) return false;  // nothing tells how much was due
  // A fetch is held only to its own part. If it asked for 300 bytes from 1000 and the download
  // ends at 2000, reaching 1300 is enough, while 1200 is short.
  if (op.size != kAllOnes && op.size < end - std::min(end, op.offset)) end = op.offset + op.size;
  return currentOffset < end;
}

uint8_t* Impl::ActiveDownload::BufferAt(uint32_t at, uint64_t count) {
  // Grown on demand up to its full size: most small ranges never need all
  // of it, and allocating and clearing it whole cost more than their bytes.
  uint64_t needed = at + count;
  // At least doubles: a size of 1000 with 1100 needed becomes 2000. Growth stops at kBufferSize,
  // so callers must ask for no more than that, and it may move the storage, so earlier pointers
  // must not be kept.
  if (needed > buffer_.size())
    buffer_.resize(std::min<uint64_t>(kBufferSize, std::max<uint64_t>(needed, 2 * buffer_.size())));
  return buffer_.data() + at;
}

bool Impl::ActiveDownload::Flush() {
  bool accepted = true;
  if (fill_ > 0) {
    QHL_LOG(LOG_NOISE, kChannel, "flushing %d bytes of data at offset %d for fetch ID %d and download %d", fill_,
            currentOffset - fill_, bufferOwner_, id_);
    // The fetch may be gone from the list already; the content then carries an empty address and
    // no URL.
    FetchOperation* owner = FindFetch(bufferOwner_);
    DownloadContent content{buffer_.data(), fill_, currentOffset - fill_, owner ? owner->address : NetworkAddress{},
                            owner && owner->server ? &owner->server->url : nullptr};
    if (!Deliver(content)) {
      rejected = true;
      QHL_LOG(LOG_INFO, kChannel, "download rejected by target on Flush");
      accepted = false;
    }
  }
  // Emptied even when the sink refused, because `rejected` ends the download and the bytes must
  // not be offered again. An empty buffer counts as accepted.
  fill_ = 0;
  bufferOwner_ = kNoFetch;
  return accepted;
}

// The sink gets no content once the download has ended. Hashing follows acceptance, so the MD5
// covers just the bytes the sink took, in their order.
bool Impl::ActiveDownload::Deliver(const DownloadContent& content) {
  if (ended) return false;
  if (!sink_->Content(id_, content)) return false;
  if (retry) Corvanta::Hash::MD5Update(&md5_, content.data, content.length);
  return true;
}

FetchError Impl::ActiveDownload::CancelFetch(FetchOperation& op) {
  if (bufferOwner_ == op.fetchId) {
    // These bytes already count in currentOffset, so no other fetch would bring them again.
    if (fill_ > 0) Flush();
    bufferOwner_ = kNoFetch;
  }
  if (!op.server || !op.server->fetcher) return FETCH_ERR_UNKNOWN_ID;
  return op.server->fetcher->Cancel(op.fetchId);
}

void Impl::ActiveDownload::CancelFetches() {
  // Works on copied IDs and looks each one up again: should a cancellation end its fetch at once,
  // RemoveFetch erases the entry and a loop over the list would break.
  std::vector<uint64_t> ids;
  for (const FetchOperation& op : fetches_)
    if (!op.cancelled) ids.push_back(op.fetchId);
  for (uint64_t id : ids) {
    FetchOperation* op = FindFetch(id);
    if (!op || op->cancelled) continue;
    // Set before the call, so that an End arriving during it is not read by Reinterpret as the
    // host's silence.
    op->cancelled = true;
    FetchError e = CancelFetch(*op);
    if (e != FETCH_OK)
      QHL_LOG(LOG_ERROR, kChannel, "error in cancellation of fetch ID %d: %s", id, FetchErrorToString(e));
  }
}

void Impl::ActiveDownload::Penalize(FetchOperation& op, double multiplier, TimePoint now) {
  auto impl = impl_.lock();
  if (!impl || !op.host) return;
  QHL_LOG(LOG_DEBUG, kChannel, "applying error penalty to host %s<%d> (multiplier %f), fetch ID %d, download %d",
          AddressText(op.address), op.host->id, multiplier, op.fetchId, id_);
  op.host->backoff.Penalize(impl->Parameters().backoff, now, multiplier);
}

void Impl::ActiveDownload::End(uint64_t fetchId, FetchError error) {
  DownloadRef self(this);
  auto impl = impl_.lock();
  auto set = set_.lock();
  FetchOperation* op = FindFetch(fetchId);
  // With the downloader or the server set gone there is nothing to penalize or continue, so only
  // the bookkeeping is done.
  if (!impl || !set || !op) return RemoveFetch(fetchId);
  QHL_LOG(LOG_NOISE, kChannel, "End() called for fetch ID %d of download %d: %s", fetchId, id_,
          FetchErrorToString(error));
  TimePoint now = impl->Now();
  const StandardDownloaderParameters& p = impl->Parameters();
  error = Reinterpret(*op, fetchId, error);

  FetchError outcome = error;
  bool failed = false;
  DownloadError failure = DOWNLOAD_OK;
  auto failWith = [&](DownloadError e) {
    failed = true;
    failure = e;
  };
  switch (error) {
    case FETCH_OK:
    case FETCH_CANCELED:
      break;
    case FETCH_ERR_REJECTED:
      // Without `rejected` it was this class, not the sink, that refused the data, for example for
      // lagging. That counts as a cancellation: no failure, and the attempt is given back.
      outcome = rejected ? FETCH_ERR_REJECTED : FETCH_CANCELED;
      if (rejected) failWith(DOWNLOAD_ERR_REJECTED);
      break;
    case FETCH_ERR_FAILURE:
      // Mostly this machine's shortage (descriptors, buffers, local ports):
      // the host keeps its standing, and the caller hears of it at once.
      QHL_LOG(LOG_ERROR, kChannel, "fetch ID %d of download %d failed on this side, not at its host: %s", fetchId, id_,
              FetchErrorToString(error));
      failWith(DOWNLOAD_ERR_FAILURE);
      break;
    case FETCH_ERR_UNKNOWN_ID:
    case FETCH_ERR_INVALID_ARGUMENT:
    case FETCH_ERR_PLATFORM_NOT_SUPPORTED:  // nothing another host could change
      QHL_LOG(LOG_ERROR, kChannel, "internal error: unexpected fetch error for download %d: %s", id_,
              FetchErrorToString(error));
      failWith(DOWNLOAD_ERR_FAILURE);
      break;
    case FETCH_ERR_NOT_FOUND:
    case FETCH_ERR_ACCESS_DENIED: {
      if (op->host)
        op->host->exclusions.push_back(detail::DlRangeEntry::For(request_, 0, kAllOnes, now + p.hostExclusionTime));
      bool stalled = false;
      impl->CheckTimeouts(*this, now, stalled);
      // CheckTimeouts may change the list of fetches, so the old pointer is not used again.
      op = FindFetch(fetchId);
      if (op) Penalize(*op, p.notFoundPenalty, now);
      break;
    }
    case FETCH_ERR_SERVER:
      Penalize(*op, p.serverErrorPenalty, now);
      break;
    case FETCH_ERR_PROTOCOL:
      Penalize(*op, p.protocolErrorPenalty, now);
      break;
    case FETCH_ERR_NETWORK:
    case FETCH_ERR_NAME:
      Penalize(*op, p.networkErrorPenalty, now);
      break;
    case FETCH_ERR_TOO_MANY_REQUESTS:
      QHL_LOG(LOG_ERROR, kChannel, "internal error: fetcher failed for download %d: %s", id_,
              FetchErrorToString(error));
      break;
    default:  // beyond the known errors
      break;
  }

  // The sink may refuse these last bytes, so this has to come before `rejected` is tested.
  if (bufferOwner_ == fetchId) Flush();
  if (!failed && rejected) failWith(DOWNLOAD_ERR_REJECTED);
  if (failed) {
    // Runs while this fetch is still listed. Retire can then register the download as retired, and
    // RemoveFetch signs it off with the last fetch.
    Fail(failure);
    return RemoveFetch(fetchId);
  }
  // Success and cancellation give the attempt back; an error that Reinterpret left or made, such
  // as a network time-out, uses it up.
  if ((outcome == FETCH_OK || outcome == FETCH_CANCELED) && attempts > 0) --attempts;
  if (outcome != FETCH_OK) return RemoveFetch(fetchId);
  EndWell(fetchId, *impl, now);
}

FetchError Impl::ActiveDownload::Reinterpret(const FetchOperation& op, uint64_t fetchId, FetchError error) const {
  // The fetcher gives up on a host whose connect attempts all time out by
  // ending its fetches as cancelled. Only this download cancels its fetches,
  // so any other cancellation is the host's silence: a network time-out. So
  // is a fetch this download cancelled for a hard time-out. Both use up an
  // attempt, or a silent host would be asked again forever.
  if (error == FETCH_CANCELED && (!op.cancelled || op.timedOut)) {
    QHL_LOG(LOG_DEBUG, kChannel, "fetch ID %d of download %d: network time-out", fetchId, id_);
    return FETCH_ERR_NETWORK;
  }
  // A refused response that was not the range asked for is the host's fault.
  if (error == FETCH_ERR_REJECTED && op.misplaced && !rejected) return FETCH_ERR_PROTOCOL;
  // So is a response that ended, well framed, before the bytes it was asked
  // for: the rest is fetched again like after any broken transfer.
  if (error == FETCH_OK && EndedShort(op)) {
    QHL_LOG(LOG_WARNING, kChannel, "fetch ID %d of download %d ended short at offset %d (asked for %s from %d)%s",
            fetchId, id_, currentOffset, std::to_string(op.size), op.offset, From(op));
    return FETCH_ERR_NETWORK;
  }
  return error;
}

void Impl::ActiveDownload::EndWell(uint64_t fetchId, StandardDownloaderImpl& impl, TimePoint now) {
  bool mustContinue = false;
  if (!ended) {
    uint64_t delivered = currentOffset - request_.offset;
    // With 700 of 1000 bytes delivered the download goes on. If the size is unknown, a fetch that
    // ends well is taken as the end of the content.
    if (downloadSize != kAllOnes && delivered != downloadSize) {
      QHL_LOG(LOG_NOISE, kChannel,
              "download %d incomplete as fetch ID %d completes (request offset/size %d/%s, download size %d, "
              "complete %d)",
              id_, fetchId, request_.offset, std::to_string(request_.size), downloadSize, delivered);
      mustContinue = true;
    } else {
      *error_ = DOWNLOAD_OK;
      Complete(DOWNLOAD_OK, fetchId);
    }
  }
  if (retry && pinnedHost)
    pinnedHost->served.push_back(
        detail::DlRangeEntry::For(request_, request_.offset, request_.size, now + impl.Parameters().retryWindow));
  RemoveFetch(fetchId);
  if (ended) {
    Retire();
  } else if (mustContinue) {
    impl.OnTick();
  }
}

// Does not check `ended`, so callers must, or the sink would hear End twice. `last` is null on
// failure, which leaves the address and MD5 out of the event.
void Impl::ActiveDownload::Finish(DownloadError error, const FetchOperation* last) {
  sink_->End(id_, error);
  ended = true;
  if (retry) {
    if (auto impl = impl_.lock()) {
      StandardEventAnalyzer::Event event;
      event.path = PathOf(request_);
      event.offset = request_.offset;
      event.size = request_.size;
      event.fallback = fallbackMode;
      if (last) event.fields[StandardEventAnalyzer::FIELD_ADDRESS] = AddressText(last->address);
      if (last && error == DOWNLOAD_OK) event.fields[StandardEventAnalyzer::FIELD_MD5] = Md5Text(md5_);
      event.fields[StandardEventAnalyzer::FIELD_ERROR] = DownloadErrorToString(error);
      auto set = set_.lock();
      impl->Analyzer().AddEvent(event, set && set->FallbackServerCount() > 0);
    }
  }
  // Moved to a local first, so the action stays alive even if running it lets go of this download.
  // No member is used after the call.
  Action completion = std::move(completion_);
  completion.Invoke();
}

void Impl::ActiveDownload::Complete(DownloadError error, uint64_t fetchId) { Finish(error, FindFetch(fetchId)); }

void Impl::ActiveDownload::CompleteFailure(DownloadError error) { Finish(error, nullptr); }

void Impl::ActiveDownload::Fail(DownloadError error) {
  DownloadRef self(this);
  if (impl_.expired()) return;
  if (!begun) {
    // A sink that has not seen Begin gets an empty one, zero bytes with an unknown total, so that
    // End still follows a Begin.
    sink_->Begin(id_, DownloadResource{id_, 0, 0, kAllOnes});
    begun = true;
  }
  if (!ended) {
    *error_ = error;
    CompleteFailure(error);
  }
  Retire();
}

void Impl::ActiveDownload::Retire() {
  DownloadRef self(this);
  auto impl = impl_.lock();
  if (!impl) return;
  if (!fetches_.empty() && !retired) {
    QHL_LOG(LOG_NOISE, kChannel, "tracking retired download ID %d, %d fetch operations remaining", id_,
            fetches_.size());
    // Set and registered before CancelFetches: if cancelling ends the last fetch at once,
    // RemoveFetch needs the flag to take the download off the retired list.
    retired = true;
    impl->AddRetired(*this);
  }
  CancelFetches();
  impl->RemoveFromQueues(*this);
}

void Impl::ActiveDownload::RemoveFetch(uint64_t fetchId) {
  DownloadRef self(this);
  for (auto it = fetches_.begin(); it != fetches_.end(); ++it) {
    if (it->fetchId != fetchId) continue;
    if (it->host) {
      if (it->host->runningFetches > 0) --it->host->runningFetches;
      if (it->answered && it->host->finishing > 0) --it->host->finishing;
      it->host->answered = true;
    }
    // Bytes in the buffer are already counted as delivered.
    if (bufferOwner_ == fetchId) {
      // Done before the erase, because Flush looks the fetch up for its address and URL. Without
      // the downloader the bytes are dropped.
      if (!impl_.expired()) Flush();
      fill_ = 0;
      bufferOwner_ = kNoFetch;
    }
    fetches_.erase(it);
    break;
  }
  QHL_LOG(LOG_NOISE, kChannel, "removed fetch ID %d from download %d (%d fetch operations remaining)", fetchId, id_,
          fetches_.size());
  auto impl = impl_.lock();
  if (!impl) return;
  if (retired && fetches_.empty()) {
    QHL_LOG(LOG_NOISE, kChannel, "retired download ID %d complete", id_);
    impl->RemoveRetired(*this);
  }
  // The ended fetch has lowered its host's count, so waiting downloads get their chance now.
  impl->StartPending();
  impl->OnTick();
}

}  // namespace qhl
