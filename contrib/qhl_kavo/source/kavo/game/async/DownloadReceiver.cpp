#include "kavo/game/async/DownloadReceiver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log/crv/Record.h"
#include "kavo/async/AsyncAction.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/async/Dispatcher.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/game/async/AsyncStreamerImpl.h"

namespace kavo::detail {

// One background write of filled slots, in order. Slots go to the dispatcher
// a few at a time: one wake-up of its thread per slot cost more than the write.
struct StreamWriteJob {
  struct Piece {
    uint8_t* slot = nullptr;
    FileSpan span;
  };
  Key key;
  uint64_t maxSize = 0;
  Corvanta::Lock::RefPtr<DownloadRing> buffers;
  IResidentHandler* inner = nullptr;
  uint64_t tokenId = 0;
  std::vector<Piece> pieces;
};

namespace {

constexpr const char* kChannel = "AsyncStreamer";

int32_t WriteOnce(IResidentHandler* inner, const Key& key, uint64_t maxSize, const StreamWriteJob::Piece& piece,
                  bool alloc) {
  QueryParams q;
  q.kind = alloc ? (QA_ALLOC_KEY | QA_WRITE_DATA) : uint32_t{QA_WRITE_DATA};
  q.key = key;
  q.span = piece.span;
  q.maxSize = maxSize;
  q.data = piece.slot;
  q.flags = QF_NO_REPLACE;
  return inner->Query(q).error;
}

int32_t WritePiece(IResidentHandler* inner, const Key& key, uint64_t maxSize, const StreamWriteJob::Piece& piece) {
  const bool alloc = piece.span.offset == 0;
  int32_t e = WriteOnce(inner, key, maxSize, piece, alloc);
  if (e == E_EXISTS && alloc)
    e = WriteOnce(inner, key, maxSize, piece, false);
  else if (e == E_NOT_FOUND && !alloc)
    e = WriteOnce(inner, key, maxSize, piece, true);
  return e;
}

int32_t WritePiece(const StreamWriteJob& job, const StreamWriteJob::Piece& piece) {
  return WritePiece(job.inner, job.key, job.maxSize, piece);
}

void RunWriteJob(void* userData, int32_t result) {
  std::unique_ptr<StreamWriteJob> job(static_cast<StreamWriteJob*>(userData));
  for (const StreamWriteJob::Piece& piece : job->pieces) {
    // A job dropped by a stopped dispatcher writes nothing, but must still
    // free the slots it holds; slots behind a failed write are not written.
    if (result != 0)
      job->buffers->EndWrite(piece.slot, E_CANCEL);
    else if (job->buffers->Error() != 0)
      job->buffers->EndWrite(piece.slot, 0);
    else
      job->buffers->EndWrite(piece.slot, WritePiece(*job, piece));
  }
}

struct CompletionReport {
  Corvanta::Lock::RefPtr<CompletionHandler> handler;
  uint32_t requestId = 0;
};

void RunCompletionReport(void* userData, int32_t result) {
  std::unique_ptr<CompletionReport> report(static_cast<CompletionReport*>(userData));
  report->handler->OnActionComplete(report->requestId, result);
}

std::string SpanText(const FileSpan& s) {
  return "{offset=" + std::to_string(s.offset) + ",size=" + std::to_string(s.size) + "}";
}

}  // namespace

DownloadRing::DownloadRing(uint32_t slots)
    : storage_(new uint8_t[size_t{std::clamp(slots, 1u, kSlots)} * kSlotSize]), slots_(std::clamp(slots, 1u, kSlots)) {}

int32_t DownloadRing::BeginWrite(uint8_t** slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writeError_ != 0) return writeError_;
  busy_[front_] = true;
  ++running_;
  *slot = Slot(front_);
  front_ = (front_ + 1) % slots_;
  idle_.wait(lock, [&] { return !busy_[front_]; });
  return 0;
}

void DownloadRing::EndWrite(const uint8_t* slot, int32_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeError_ == 0) writeError_ = result;
    busy_[static_cast<size_t>(slot - storage_.get()) / kSlotSize] = false;
    --running_;
  }
  idle_.notify_all();
}

int32_t DownloadRing::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
  return writeError_;
}

void DownloadRing::SetError(int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writeError_ == 0) writeError_ = error;
}

int32_t DownloadRing::Error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeError_;
}

DownloadReceiver::DownloadReceiver(AsyncStreamerImpl* streamer, const ReceiverParams& params)
    : streamer_(streamer), params_(params), buffers_(new DownloadRing(params.synchronous ? 1 : DownloadRing::kSlots)) {
  if (params_.entrySpan.size != 0) {
    result_.size = params_.entrySpan.size;
    params_.itemSpan = params_.itemSpan.Clip(params_.entrySpan.size);
  }
}

DownloadReceiver::~DownloadReceiver() {
  buffers_.Reset();
  streamer_.Reset();
}

void DownloadReceiver::Init(uint64_t id, const qhl::DownloadRequest& r) {
  DownloadSink::Init(id, r);
  streamer_->AddReceiver(this);
}

bool DownloadReceiver::Begin(uint64_t id, const qhl::DownloadResource& r) {
  if (!DownloadSink::Begin(id, r)) return false;
  if (params_.entrySpan.size != 0) return true;
  if (r.totalSize == qhl::kDownloadSizeUnknown) {
    if (r.size != 0) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "unknown download size; chunked encoding is not supported").Emit();
    }
    return false;
  }
  params_.entrySpan.size = r.totalSize;
  result_.size = r.totalSize;
  params_.itemSpan = params_.itemSpan.Clip(r.totalSize);
  return true;
}

bool DownloadReceiver::Content(uint64_t id, const qhl::DownloadContent& c) {
  if (!DownloadSink::Content(id, c) || Aborted()) return false;
  if (c.length == 0) return true;
  const uint64_t expected = params_.itemSpan.offset + params_.entrySpan.offset + bufferedOffset_ + bufferedLength_;
  if (c.offset != expected) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel,
            "content order violation for key '%s': offset %d, archive %s %s, request %s, buffer %s")
        .AddString(params_.key.ToHexString().c_str())
        .AddUInt64(c.offset)
        .AddString(params_.archiveKey.ToHexString().c_str())
        .AddString(SpanText(params_.entrySpan).c_str())
        .AddString(SpanText(params_.itemSpan).c_str())
        .AddString(SpanText({bufferedOffset_, bufferedLength_}).c_str())
        .Emit();
    // Buffered bytes are placed by their count alone, so a piece out of place
    // would be stored at another offset than its own.
    aborted_.store(true, std::memory_order_release);
    return false;
  }
  params_.contentCallback = nullptr;
  // A piece may be larger than a slot: it is taken in slices that fit.
  const uint8_t* data = c.data;
  uint32_t left = c.length;
  // A synchronous read stores a whole slot straight from the piece: the
  // store copies it before the piece is gone, so a trip through the slot
  // would only copy it once more. Bytes to decrypt are changed in the slot.
  const bool direct = params_.synchronous && !streamer_->Encrypted();
  while (left > 0) {
    if (bufferedLength_ == DownloadRing::kSlotSize && !Flush()) return false;
    if (direct && bufferedLength_ == 0 && left >= DownloadRing::kSlotSize) {
      bufferedLength_ = DownloadRing::kSlotSize;
      if (!Flush(data)) return false;
      data += DownloadRing::kSlotSize;
      left -= DownloadRing::kSlotSize;
      continue;
    }
    const uint32_t take = std::min(left, DownloadRing::kSlotSize - bufferedLength_);
    std::memcpy(buffers_->Front() + bufferedLength_, data, take);
    bufferedLength_ += take;
    data += take;
    left -= take;
  }
  if (params_.tokenId) streamer_->AddReceivedStats(params_.tokenId, c.length);
  return true;
}

bool DownloadReceiver::Flush(const uint8_t* from) {
  uint64_t length = bufferedLength_;
  if (params_.itemSpan.size != kSpanToEnd) {
    const uint64_t room = bufferedOffset_ < params_.itemSpan.size ? params_.itemSpan.size - bufferedOffset_ : 0;
    length = std::min(length, room);
  }
  if (length == 0) {
    bufferedLength_ = 0;
    return true;
  }
  const uint8_t* bytes = from ? from : buffers_->Front();
  if (streamer_->Encrypted()) {
    const Key& nonce = params_.archiveKey.Size() ? params_.archiveKey : params_.key;
    const uint64_t at = params_.itemSpan.offset + params_.entrySpan.offset + bufferedOffset_;
    if (!streamer_->Pangolin().Decrypt(buffers_->Front(), nonce, at, length)) {
      aborted_.store(true, std::memory_order_release);
      buffers_->SetError(E_MISSING_CRYPTKEY);
      return false;
    }
  }
  const FileSpan span = {params_.itemSpan.offset + bufferedOffset_, length};
  bufferedOffset_ += length;
  bufferedLength_ = 0;
  if (!streamer_->DispatcherForWrite()) {
    aborted_.store(true, std::memory_order_release);
    return false;
  }
  if (params_.synchronous) {
    // The caller is waiting for these bytes: writing them here spares each
    // slot the round trip through the dispatcher's thread and lets End
    // finish without waiting for it.
    StreamWriteJob::Piece piece;
    piece.span = span;
    // Only read: a write takes its bytes from here.
    piece.slot = const_cast<uint8_t*>(bytes);
    int32_t e = buffers_->Error();
    if (e == 0) e = WritePiece(params_.inner, params_.key, params_.entrySpan.size, piece);
    if (e == 0) {
      CopyToTarget(span, piece.slot);
      return true;
    }
    buffers_->SetError(e);
    aborted_.store(true, std::memory_order_release);
    return false;
  }
  if (!pending_) {
    pending_ = std::make_unique<StreamWriteJob>();
    pending_->key = params_.key;
    pending_->maxSize = params_.entrySpan.size;
    pending_->buffers = buffers_;
    pending_->inner = params_.inner;
    pending_->tokenId = params_.tokenId;
  }
  StreamWriteJob::Piece piece;
  piece.span = span;
  if (buffers_->BeginWrite(&piece.slot) != 0) {
    aborted_.store(true, std::memory_order_release);
    PostWrites();
    return false;
  }
  pending_->pieces.push_back(piece);
  if (pending_->pieces.size() == kSlotsPerPost) return PostWrites();
  return true;
}

bool DownloadReceiver::PostWrites() {
  if (!pending_ || pending_->pieces.empty()) return true;
  std::shared_ptr<Dispatcher> dispatcher = streamer_->DispatcherForWrite();
  AsyncAction action;
  MakeAsyncAction(action, 0, nullptr, pending_.release(), &RunWriteJob);
  if (!dispatcher) {
    // Shut down: the dropped action runs the job as cancelled, freeing its slots.
    aborted_.store(true, std::memory_order_release);
    return false;
  }
  // A refused post drops the action, which runs the job as cancelled.
  dispatcher->Post(action, 0);
  return true;
}

FileSpan DownloadReceiver::TargetSpan() const {
  return params_.entrySpan.size ? params_.targetSpan.Clip(params_.entrySpan.size) : params_.targetSpan;
}

void DownloadReceiver::CopyToTarget(const FileSpan& stored, const uint8_t* bytes) {
  if (!params_.target) return;
  const FileSpan target = TargetSpan();
  const uint64_t from = std::max(stored.offset, target.offset);
  const uint64_t to = std::min(stored.offset + stored.size, target.offset + target.size);
  if (from >= to) return;
  std::memcpy(params_.target + (from - target.offset), bytes + (from - stored.offset), to - from);
  copiedToTarget_ += to - from;
}

bool DownloadReceiver::FilledTarget() const {
  return params_.target && result_.error == E_SUCCESS && params_.entrySpan.size != 0 &&
         copiedToTarget_ == TargetSpan().size;
}

void DownloadReceiver::ReportEnd(int32_t result) {
  Corvanta::Lock::RefPtr<CompletionHandler> handler = std::move(params_.completion);
  if (!handler) return;
  std::shared_ptr<Dispatcher> dispatcher = streamer_->DispatcherForWrite();
  if (!dispatcher) {
    // Shut down: nothing runs on the dispatcher any more. The request ends
    // here, as a failure, so that nothing is issued again.
    handler->OnActionComplete(params_.requestId, result != E_SUCCESS ? result : E_CANCEL);
    return;
  }
  auto* report = new CompletionReport{handler, params_.requestId};
  AsyncAction action;
  MakeAsyncAction(action, 0, nullptr, report, &RunCompletionReport);
  // A refused post drops the action, which reports -1 on this thread.
  dispatcher->Post(action, result);
}

void DownloadReceiver::End(uint64_t id, qhl::DownloadError downloadError) {
  if (!CheckId(id)) return;
  int32_t error = DownloadErrorToError(downloadError);
  if (error == E_CANCEL)
    buffers_->SetError(E_CANCEL);
  else if (error != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel,
            "download failed with status %s (DL error %d, %s) for e-key %s (archive %s, e-span %s)")
        .AddString(GetErrorName(error))
        .AddInt(static_cast<int32_t>(downloadError))
        .AddString(qhl::DownloadErrorToString(downloadError))
        .AddString(params_.key.ToHexString().c_str())
        .AddString(params_.archiveKey.ToHexString().c_str())
        .AddString(SpanText(params_.itemSpan).c_str())
        .Emit();
  }
  // The callback can only stand in for a whole item that fits one half and
  // of which nothing was taken; anything else would store a partial item as
  // if it were complete.
  const FileSpan item = params_.itemSpan;
  if (error == E_NOT_AVAILABLE && params_.contentCallback && *params_.contentCallback && bufferedOffset_ == 0 &&
      bufferedLength_ == 0 && item.offset == 0 && item.size != 0 && item.size <= DownloadRing::kSlotSize &&
      (params_.entrySpan.size == 0 || params_.entrySpan.size == item.size)) {
    FileSpan entry = params_.entrySpan;
    if (entry.size) entry.size = item.size;
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "invoking client content callback for E-key %s, E-span %s")
        .AddString(params_.key.ToHexString().c_str())
        .AddString(SpanText(item).c_str())
        .Emit();
    if ((*params_.contentCallback)(params_.key, item, params_.archiveKey, entry, buffers_->Front())) {
      CRV_LOG(crv::log::LEVEL_INFO, kChannel, "client content callback successful").Emit();
      bufferedLength_ = static_cast<uint32_t>(item.size);
      if (params_.entrySpan.size == 0) params_.entrySpan.size = item.size;
      error = E_SUCCESS;
    } else {
      CRV_LOG(crv::log::LEVEL_INFO, kChannel, "client content callback failed").Emit();
    }
  }
  if (!Aborted()) Flush();
  PostWrites();
  const int32_t writeError = buffers_->Wait();
  int32_t final = writeError != 0 ? writeError : error;
  // A download that ends well but short of its span leaves a hole that
  // residency would later report; it is a failure, not a success.
  if (final == E_SUCCESS && item.size != kSpanToEnd && bufferedOffset_ < item.size) final = E_NOT_AVAILABLE;
  if (final == E_SUCCESS && Aborted()) final = E_FAILURE;
  if (writeError == 0 && final == E_SUCCESS && params_.tokenId) streamer_->AddFinishedStats(params_.tokenId);
  if (params_.tokenId) {
    if (AsyncTokenTable* table = AsyncTokenTable::Instance()) {
      table->SetResult(params_.tokenId, final, false);
      table->RemovePending(params_.tokenId, 1);
    }
  }
  result_.error = final;
  if (!params_.synchronous && !suppressReport_.load(std::memory_order_acquire)) ReportEnd(final);
  params_.completion.Reset();
  // Keeps this receiver alive past its removal from the list.
  Corvanta::Lock::RefPtr<DownloadReceiver> self(this);
  streamer_->RemoveReceiver(this);
  DownloadSink::End(id, downloadError);
  streamer_->MarkEnded(this);
}

}  // namespace kavo::detail
