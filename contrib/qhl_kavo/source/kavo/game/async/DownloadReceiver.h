#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "kavo/async/AsyncStreamer.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/download/DownloadSink.h"

namespace kavo::detail {

class AsyncStreamerImpl;
struct StreamWriteJob;

// A ring of slots: the network side fills one while the dispatcher writes
// those filled before it. With only two, the network side waited for nearly
// every write's round trip through the dispatcher.
class DownloadRing : public Corvanta::Lock::RefCounted {
 public:
  static constexpr uint32_t kSlotSize = 65536;
  static constexpr uint32_t kSlots = 16;

  // A synchronous read writes each slot before filling the next: it needs one.
  explicit DownloadRing(uint32_t slots = kSlots);
  // Unless a write failed, hands the front slot to a write (its bytes are at
  // `*slot` until EndWrite of that slot) and moves the front to the next
  // slot, waiting while that one is still being written. The stored write
  // error.
  int32_t BeginWrite(uint8_t** slot);
  // The write of `slot` ended; the first non-zero result stays.
  void EndWrite(const uint8_t* slot, int32_t result);
  // Waits for every running write without starting one.
  int32_t Wait();
  void SetError(int32_t error);
  int32_t Error();
  uint8_t* Front() { return Slot(front_); }

 private:
  ~DownloadRing() override = default;
  uint8_t* Slot(uint32_t index) { return storage_.get() + size_t{index} * kSlotSize; }
  std::unique_ptr<uint8_t[]> storage_;
  uint32_t slots_;
  uint32_t front_ = 0;
  bool busy_[kSlots] = {};
  uint32_t running_ = 0;
  int32_t writeError_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
};

struct ReceiverParams {
  uint32_t requestId = 0;
  uint64_t tokenId = 0;
  IResidentHandler* inner = nullptr;
  void* data = nullptr;
  Key key;
  Key archiveKey;      // empty unless the key lies in a CDN archive
  FileSpan itemSpan;   // key-relative
  FileSpan entrySpan;  // the key inside the CDN file; size 0 = unknown
  bool synchronous = false;
  // A synchronous read's buffer and the key-relative span it holds: each
  // stored slot is copied there too, so the caller need not read the bytes
  // back from storage.
  uint8_t* target = nullptr;
  FileSpan targetSpan;
  const StreamContentCallback* contentCallback = nullptr;
  // Told of the end of a residency request; dropped once told.
  Corvanta::Lock::RefPtr<CompletionHandler> completion;
};

// Receives one ranged download of the streamer, writes it into local storage
// (through the dispatcher, or for a synchronous read on the network thread)
// and reports its end on the token.
class DownloadReceiver : public DownloadSink {
 public:
  DownloadReceiver(AsyncStreamerImpl* streamer, const ReceiverParams& params);

  void Init(uint64_t id, const qhl::DownloadRequest& request) override;
  bool Begin(uint64_t id, const qhl::DownloadResource& resource) override;
  bool Content(uint64_t id, const qhl::DownloadContent& content) override;
  void End(uint64_t id, qhl::DownloadError error) override;

  const QueryResult& Result() const { return result_; }
  uint64_t TokenId() const { return params_.tokenId; }
  uint32_t RequestId() const { return params_.requestId; }
  bool Aborted() const { return aborted_.load(std::memory_order_acquire); }
  // After the end: every byte of the target span that the key holds was
  // stored and copied to the target.
  bool FilledTarget() const;
  // For a run whose query was refused: no completion is reported for it.
  void SuppressReport() { suppressReport_.store(true, std::memory_order_release); }
  // Set under the streamer's mutex once End has done its work.
  bool ended = false;

 protected:
  ~DownloadReceiver() override;

 private:
  // Hands the filled front slot to the pending writes; a synchronous read's
  // slot may lie `from` elsewhere (never to be decrypted).
  bool Flush(const uint8_t* from = nullptr);
  // Posts the pending writes to the dispatcher.
  bool PostWrites();
  void ReportEnd(int32_t result);
  // The target span cut to the key's size once that is known.
  FileSpan TargetSpan() const;
  void CopyToTarget(const FileSpan& stored, const uint8_t* bytes);

  static constexpr size_t kSlotsPerPost = 4;

  Corvanta::Lock::RefPtr<AsyncStreamerImpl> streamer_;
  ReceiverParams params_;
  QueryResult result_;
  uint64_t bufferedOffset_ = 0;  // item-relative start of the front slot
  uint32_t bufferedLength_ = 0;
  uint64_t copiedToTarget_ = 0;
  Corvanta::Lock::RefPtr<DownloadRing> buffers_;
  std::unique_ptr<StreamWriteJob> pending_;  // filled slots not yet posted
  std::atomic<bool> aborted_{false};
  std::atomic<bool> suppressReport_{false};
};

}  // namespace kavo::detail
