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

// Two halves: the network side fills the front while the dispatcher writes
// the back.
class DownloadDoubleBuffer : public Corvanta::Lock::RefCounted {
 public:
  static constexpr uint32_t kHalfSize = 65536;

  DownloadDoubleBuffer();
  // Waits for the running write; unless a write failed, swaps the halves and
  // marks a write running. The stored write error.
  int32_t BeginWrite();
  // The first non-zero result stays.
  void EndWrite(int32_t result);
  // Waits for the running write without starting one.
  int32_t Wait();
  void SetError(int32_t error);
  uint8_t* Front() { return front_; }
  uint8_t* Back() { return back_; }

 private:
  ~DownloadDoubleBuffer() override = default;
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* front_;
  uint8_t* back_;
  int32_t writeError_ = 0;
  bool busy_ = false;
  std::mutex mutex_;
  std::condition_variable idle_;
};

struct ReceiverParams {
  uint32_t requestId = 0;
  uint64_t tokenId = 0;
  IResidentHandler* inner = nullptr;
  void* data = nullptr;
  Key key;
  Key archiveKey;  // empty unless the key lies in a CDN archive
  FileSpan itemSpan;   // key-relative
  FileSpan entrySpan;  // the key inside the CDN file; size 0 = unknown
  bool synchronous = false;
  const StreamContentCallback* contentCallback = nullptr;
  // Told of the end of a residency request; dropped once told.
  Corvanta::Lock::RefPtr<CompletionHandler> completion;
};

// Receives one ranged download of the streamer, writes it into local storage
// through the dispatcher and reports its end on the token.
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
  // For a run whose query was refused: no completion is reported for it.
  void SuppressReport() { suppressReport_.store(true, std::memory_order_release); }
  // Set under the streamer's mutex once End has done its work.
  bool ended = false;

 protected:
  ~DownloadReceiver() override;

 private:
  bool Flush();
  void ReportEnd(int32_t result);

  Corvanta::Lock::RefPtr<AsyncStreamerImpl> streamer_;
  ReceiverParams params_;
  QueryResult result_;
  uint64_t bufferedOffset_ = 0;  // item-relative start of the front half
  uint32_t bufferedLength_ = 0;
  Corvanta::Lock::RefPtr<DownloadDoubleBuffer> buffers_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> suppressReport_{false};
};

}  // namespace kavo::detail
