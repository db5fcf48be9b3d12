#pragma once
// One accepted download. It is the fetch sink of every fetch the scheduler
// starts for it, possibly several racing on different hosts: it checks each
// response against the request, merges the data into one ordered, gap-free
// stream for the caller's sink (buffered in 64 KiB blocks), decides after each
// fetch whether the download is complete, goes on or has failed, and
// penalises hosts that failed. Everything but construction runs on the
// dispatcher's thread.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash/MD5.h"
#include "base/lock/RefPtr.h"
#include "qhl_dl2/downloader/DlRecords.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/DownloadSink.h"
#include "qhl_dl2/downloader/PendingQueue.h"
#include "qhl_dl2/downloader/StandardDownloaderImpl.h"
#include "qhl_dl2/fetcher/Fetcher.h"

namespace qhl {

// The downloads of one engine; a download is erased (destroyed) when its
// count drops to zero.
class StandardDownloaderImpl::ActiveDownloadContainer : public Corvanta::Lock::RefCounted {
 public:
  template <class... Args>
  ActiveDownload* Emplace(Args&&... args);
  void Erase(ActiveDownload* download);
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::list<ActiveDownload> downloads_;
};

struct StandardDownloaderImpl::FetchOperation {
  uint64_t fetchId = 0;
  Corvanta::Lock::RefPtr<detail::DlServerInfo> server;  // keeps the host record alive
  detail::DlHostInfo* host = nullptr;
  NetworkAddress address;
  uint64_t offset = 0;           // where the fetch asked the host to start
  uint64_t size = ~uint64_t{0};  // how much it asked for; all ones: to the end
  TimePoint sentTime = 0;        // 0 until the request was sent
  TimePoint lastDataTime = 0;    // creation, Begin, then every accepted block
  TimePoint lastSampleTime = 0;
  bool begun = false;
  bool cancelled = false;  // by this download; no longer live
  bool timedOut = false;   // cancelled for a hard time-out: the host's silence
  bool softStart = false;
  bool softDelivery = false;
  // Refused because the response was not the range asked for (a host that
  // ignores Range): a protocol error of the host, not a lost race.
  bool misplaced = false;
  bool answered = false;  // the whole answer arrived; the fetch only has to end
};

class StandardDownloaderImpl::ActiveDownload : public FetchSink {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint64_t kNoFetch = ~uint64_t{0};
  static constexpr uint64_t kMaxLag = 262144;  // blocks this far behind are a fetcher fault

  ActiveDownload(ActiveDownloadContainer* container, uint64_t id, const DownloadRequest& request, DownloadSink* sink,
                 DownloadError* error, Action&& completion, std::weak_ptr<StandardDownloaderImpl> impl,
                 std::weak_ptr<StandardDownloadServerSet> set);
  ~ActiveDownload() override;
  ActiveDownload(const ActiveDownload&) = delete;
  ActiveDownload& operator=(const ActiveDownload&) = delete;

  // The fetch sink.
  void Init(uint64_t fetchId, const FetchRequest& request) override;
  void Issue(uint64_t fetchId, const FetchResource& resource) override;
  bool Begin(uint64_t fetchId, const FetchResource& response) override;
  bool Content(uint64_t fetchId, const void* bytes, uint64_t offset, uint32_t length) override;
  void End(uint64_t fetchId, FetchError error) override;
  void Release() override;

  // Ends the download with `error` (Begin first if it never came), then
  // retires it.
  void Fail(DownloadError error);
  FetchError CancelFetch(FetchOperation& operation);
  // Cancels every fetch not yet cancelled, logging failures.
  void CancelFetches();
  // The engine is going away: the fetches no longer hold the servers (and
  // through them the fetchers that hold this download).
  void Orphan();
  // Dynamic content starts over: the sink gets the bytes again.
  void RestartAtRequestOffset();
  // The next fetch the scheduler starts goes to `host`; Init takes it up.
  void PrepareFetch(const Corvanta::Lock::RefPtr<detail::DlServerInfo>& server, detail::DlHostInfo* host,
                    uint64_t offset);

  uint64_t Id() const { return id_; }
  const DownloadRequest& Request() const { return request_; }
  const std::string& SetName() const { return setName_; }
  std::shared_ptr<StandardDownloadServerSet> Set() const { return set_.lock(); }
  std::list<FetchOperation>& Fetches() { return fetches_; }
  FetchOperation* FindFetch(uint64_t fetchId);
  uint32_t LiveFetchCount() const;

  bool begun = false;  // the sink's Begin has been called
  bool ended = false;  // the sink's End has been called
  bool rejected = false;
  bool retry = false;
  bool fallbackMode = false;
  bool retired = false;
  bool limitReached = false;
  uint32_t attempts = 0;
  detail::DlHostInfo* pinnedHost = nullptr;
  uint64_t currentOffset = 0;
  uint64_t downloadSize = kDownloadSizeUnknown;
  uint64_t totalSize = kDownloadSizeUnknown;

  // Where the engine keeps it (dispatcher thread).
  // QUEUE_RETURNED: found no host while pending downloads were started; it
  // rejoins the pending queue when that pass ends.
  enum Queue { QUEUE_NONE, QUEUE_ACTIVE, QUEUE_PENDING, QUEUE_RETURNED } queue = QUEUE_NONE;
  DownloadList::iterator queuePosition;
  const void* pendingGroup = nullptr;
  PendingQueue::Key pendingKey;
  DownloadList::iterator retiredPosition;

 private:
  friend class ActiveDownloadContainer;

  // Where the delivered bytes end when the download is complete; all ones
  // while the download size is unknown.
  uint64_t ExpectedEnd() const;
  // A fetch that ended without error before the bytes it asked for (or the
  // rest of the download) had arrived.
  bool EndedShort(const FetchOperation& operation) const;
  // An ended fetch's error as this download reads it: a cancellation it did not
  // ask for, a misplaced refusal and a short ending are the host's faults.
  FetchError Reinterpret(const FetchOperation& operation, uint64_t fetchId, FetchError error) const;
  // The rest of End for a fetch that ended well: the download completes, or
  // goes on where it is still short.
  void EndWell(uint64_t fetchId, StandardDownloaderImpl& impl, TimePoint now);
  void Complete(DownloadError error, uint64_t fetchId);
  void CompleteFailure(DownloadError error);
  void Finish(DownloadError error, const FetchOperation* last);
  bool Flush();
  // After new bytes reached the sink or the buffer: completes the download
  // when they were its last; false when the sink refused the final flush.
  bool Delivered(uint64_t fetchId);
  // Room in the buffer for `count` bytes at `at` (at most kBufferSize in all).
  uint8_t* BufferAt(uint32_t at, uint64_t count);
  bool Deliver(const DownloadContent& content);
  // Hands bytes to the sink where they lie, past the buffer, and moves the
  // offset on; false, with the download rejected, when the sink refuses them.
  bool DeliverUnbuffered(const FetchOperation& operation, uint64_t fetchId, const uint8_t* part, uint64_t size);
  void RemoveFetch(uint64_t fetchId);
  void Retire();
  void Penalize(FetchOperation& operation, double multiplier, TimePoint now);
  std::string From(const FetchOperation& operation) const;

  Corvanta::Lock::RefPtr<ActiveDownloadContainer> container_;
  std::list<ActiveDownload>::iterator self_;
  uint64_t id_;
  // The set name is the download's own copy; the request points at it.
  std::string setName_;
  DownloadRequest request_;
  Corvanta::Lock::RefPtr<DownloadSink> sink_;
  DownloadError* error_;
  Action completion_;
  std::weak_ptr<StandardDownloaderImpl> impl_;
  std::weak_ptr<StandardDownloadServerSet> set_;

  std::vector<uint8_t> buffer_;  // holds kBufferSize bytes at most; grows as filled
  uint32_t fill_ = 0;
  uint64_t bufferOwner_ = kNoFetch;

  std::list<FetchOperation> fetches_;
  Corvanta::Hash::MD5Context md5_{};

  // Handed from the scheduler to Init across the fetcher's Fetch call.
  Corvanta::Lock::RefPtr<detail::DlServerInfo> nextServer_;
  detail::DlHostInfo* nextHost_ = nullptr;
  uint64_t nextOffset_ = 0;
};

template <class... Args>
StandardDownloaderImpl::ActiveDownload* StandardDownloaderImpl::ActiveDownloadContainer::Emplace(Args&&... args) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloads_.emplace_front(this, std::forward<Args>(args)...);
  downloads_.front().self_ = downloads_.begin();
  return &downloads_.front();
}

}  // namespace qhl
