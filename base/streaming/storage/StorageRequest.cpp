/*
 * Carries a request for a byte range of a streamed file from creation to its final state. A range
 * already on disk is completed at once; otherwise the request is queued, and ProcessRequest
 * fetches one missing run at a time into cache slots and passes it on to be written. The request
 * counts its outstanding pieces, and the last one to complete checks whether the range is now
 * local and settles the state. Requests are reference counted, and the callback learns of a
 * failure only when the last reference goes or another callback replaces it.
 */
#include "base/streaming/storage/StorageRequest.h"

#include <algorithm>
#include <chrono>

#include "base/streaming/core/CompletionCallback.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/storage/StorageEntry.h"

namespace Corvanta::Storage {
namespace {

// One wait lasts at most 3,600,000 ms, an hour; four such steps put the overall limit at
// 14,400,000 ms.
constexpr uint32_t kWaitStepMs = 3600000;
constexpr int kWaitSteps = 4;
// The longest a synchronous waiter waits, however often the request signals.
constexpr uint64_t kWaitLimitMs = uint64_t(kWaitStepMs) * kWaitSteps;

}  // namespace

StorageRequest* CreateRequest(const File::Handle* stream, uint64_t offset, uint64_t length) {
  auto* request = new StorageRequest;
  request->offset = offset;
  request->length = length;
  request->entry = StorageHandle::Find(stream);
  request->event.Create();
  if (!request->entry) {
    request->state = REQUEST_FAILED;
  } else if (request->entry->GetPartialFile() && request->entry->IsRangeLocal(offset, length)) {
    request->state = REQUEST_LOCAL;
  } else {
    request->state = REQUEST_QUEUED;
    // This first piece keeps the count above zero while written runs complete theirs, so the state
    // is not settled before it is completed too. An entry without a partial file is queued as
    // well.
    request->pendingPieces = 1;
  }
  return request;
}

void AddRefRequest(StorageRequest* request) { request->references.fetch_add(1, std::memory_order_relaxed); }

void ReleaseRequest(StorageRequest* request) {
  if (!request || request->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (request->callback) {
    // Any state but local counts as failure here, including a request dropped while still queued.
    if (request->state.load() != REQUEST_LOCAL) request->callback->SetFailed();
    request->callback->Release();
  }
  if (request->attached) request->attached->Release();
  request->event.Close();
  if (request->entry) request->entry->Release();
  delete request;
}

void SetRequestCallback(StorageRequest* request, Streaming::CompletionCallback* callback) {
  if (request->callback == callback) return;
  if (callback) callback->AddRef();
  if (request->callback) {
    request->callback->SetFailed();
    request->callback->Release();
  }
  request->callback = callback;
}

// Uses up one reference along with the piece, so whoever completes a piece must own a reference to
// the request.
void CompletePendingPiece(StorageRequest* request, bool failed) {
  if (failed) request->state = REQUEST_WRITE_FAILED;
  // fetch_sub returns the count before the decrement, so 1 marks the last piece. If the first of
  // two pieces fails, the second finds the write failure here and leaves it in place.
  if (request->pendingPieces.fetch_sub(1) == 1) {
    const int32_t state = request->state.load();
    if (state != REQUEST_WRITE_FAILED && state != REQUEST_CANCELLED) {
      const bool local = request->entry && request->entry->IsRangeLocal(request->offset, request->length);
      // Nothing is left to make the range local: a queued request ends either way.
      if (local)
        request->state = REQUEST_LOCAL;
      else if (state == REQUEST_QUEUED)
        request->state = REQUEST_FAILED;
    }
  }
  // The state is set before the signal so that a woken waiter sees it, and the release comes last
  // because it may delete the request.
  request->event.Signal();
  ReleaseRequest(request);
}

// Only marks the request and wakes its waiter: outstanding pieces keep their references and must
// still be completed.
void CancelRequest(StorageRequest* request) {
  request->cancelled = true;
  request->state = REQUEST_CANCELLED;
  request->event.Signal();
}

bool IsFinalState(int32_t state) {
  return state == REQUEST_LOCAL || state == REQUEST_CANCELLED || state == REQUEST_FAILED ||
         state == REQUEST_WRITE_FAILED;
}

// Returns 0 on a timeout. A signal may come from a single piece, so the state returned need not be
// final.
int32_t WaitRequest(StorageRequest* request, uint32_t milliseconds) {
  return request->event.TimedWait(milliseconds) ? request->state.load() : 0;
}

// Returns 0 when nothing is left to fetch, 1 when a run was queued and more of the range remains,
// and 2 when no progress was possible.
int ProcessRequest(StorageEntry* entry, StorageRequest* request) {
  if (!entry || !entry->GetPartialFile() || request->offset + request->length > entry->size) return 2;
  const uint64_t end = request->offset + request->length;
  StorageRange run = NextMissingRun(entry, request->offset, request->length, true);
  if (run.count == 0) {
    // What is not present waits in the cache for the storage thread: the
    // range is local only once that is written.
    QueueCompletionBehindWrites(entry, request);
    return 0;
  }
  run.reachesEnd = run.offset + run.count >= end;
  if (!entry->httpSource) return 2;
  StorageCache& cache = GetStorageCache();
  if (cache.chunkSize == 0) return 2;
  const uint64_t wanted = (run.count + cache.chunkSize - 1) / cache.chunkSize;
  SlotRun slots = AllocateSlots(cache, static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxRunLength)));
  if (slots == 0) return 2;
  // Compared with the uncapped count, so this also covers runs beyond 127 slots. With 1000-byte
  // chunks, 2500 missing bytes want 3 slots; if only 2 are free, 2000 bytes are fetched now and
  // the result is 1.
  if (RunLength(slots) < wanted) {
    run.count = static_cast<uint64_t>(RunLength(slots)) * cache.chunkSize;
    run.reachesEnd = false;
  }
  int result = 2;
  if (entry->httpSource->Read(GetSlotAddress(cache, slots), run.offset, run.count)) {
    QueueFetchedWrite(entry, request, run.offset, static_cast<uint32_t>(run.count), slots);
    result = run.reachesEnd ? 0 : 1;
  }
  // The queued write holds its own uses of the slots, so they stay occupied until it is done;
  // after a failed read this frees them at once.
  ReleaseSlots(cache, slots);
  return result;
}

}  // namespace Corvanta::Storage

namespace Corvanta::Streaming {

using namespace Corvanta::Storage;

bool RequestRange(const File::Handle* stream, uint64_t offset, uint64_t length, CompletionCallback* callback,
                  uint32_t value) {
  // Keeps the callback alive to the end of the function, since the request may drop its own
  // reference earlier and without a queue no request takes one.
  if (callback) callback->AddRef();
  IQueue* queue = GetQueue();
  bool result = false;
  if (queue) {
    StorageRequest* request = CreateRequest(stream, offset, length);
    SetRequestCallback(request, callback);
    request->value = value;
    switch (request->state.load()) {
      case REQUEST_LOCAL:
        queue->Complete(request);
        break;
      case REQUEST_QUEUED:
        queue->Enqueue(request);
        break;
      default:
        queue->Fail(request);
        break;
    }
    // True means the request reached the queue, even as a failure; the outcome itself goes to the
    // callback.
    result = true;
    ReleaseRequest(request);
  }
  if (callback) {
    if (!result) callback->SetFailed();
    callback->Release();
  }
  return result;
}

bool RequestRangeAndWait(const File::Handle* stream, uint64_t offset, uint64_t length, int32_t* status,
                         uint32_t value) {
  IQueue* queue = GetQueue();
  if (!queue) return false;
  StorageRequest* request = CreateRequest(stream, offset, length);
  request->value = value;
  int32_t state = request->state.load();
  bool result = true;
  if (state == REQUEST_LOCAL) {
    queue->Complete(request);
  } else if (state == REQUEST_QUEUED) {
    queue->Enqueue(request);
    // Every written piece signals; the limit runs from the start whatever
    // signalled meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        CancelRequest(request);
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // The cast rounds down, so with under a millisecond left it gives 0; adding 1 avoids
      // spinning on empty waits until the deadline.
      WaitRequest(request, static_cast<uint32_t>(std::min<int64_t>(left + 1, kWaitStepMs)));
      if (IsFinalState(request->state.load())) break;
    }
    state = request->state.load();
    // Running out of time cancels the request and gives status 1 with a true result, while a
    // failed fetch or write gives 2 and false.
    if (status) *status = state == REQUEST_LOCAL ? 0 : (state == REQUEST_QUEUED || state == REQUEST_CANCELLED ? 1 : 2);
    result = state == REQUEST_LOCAL || state == REQUEST_CANCELLED;
  } else {
    queue->Fail(request);
    if (status) *status = 0;
  }
  if (state == REQUEST_LOCAL && status) *status = 0;
  ReleaseRequest(request);
  return result;
}

}  // namespace Corvanta::Streaming
