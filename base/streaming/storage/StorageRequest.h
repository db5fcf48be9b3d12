#pragma once

#include <atomic>
#include <cstdint>

#include "base/lock/Event.h"

namespace Corvanta::File {
struct Handle;
}
namespace Corvanta::Streaming {
class CompletionCallback;
}

namespace Corvanta::Storage {

class StorageEntry;

enum RequestState : int32_t {
  REQUEST_NEW = 0,
  REQUEST_LOCAL = 1,
  REQUEST_QUEUED = 2,
  REQUEST_CANCELLED = 3,
  REQUEST_FAILED = 4,
  REQUEST_WRITE_FAILED = 5,
};

// A request to make a byte range of a streamed file local. Counted: the
// creator, the queue and every queued chunk write hold references; the last
// release tells the callback whether the range became local.
class StorageRequest {
 public:
  StorageEntry* entry = nullptr;  // one reference, or none
  uint64_t offset = 0;
  uint64_t length = 0;
  Corvanta::Event event;
  std::atomic<int32_t> state{REQUEST_NEW};
  std::atomic<bool> cancelled{false};
  Streaming::CompletionCallback* callback = nullptr;
  uint32_t value = 0;
  Streaming::CompletionCallback* attached = nullptr;
  std::atomic<int32_t> references{1};
  // Outstanding pieces: the queue's own and one per queued chunk write.
  std::atomic<int32_t> pendingPieces{0};
  // Passes of the process thread that failed; only that thread touches it.
  int32_t failedPasses = 0;
};

StorageRequest* CreateRequest(const File::Handle* stream, uint64_t offset, uint64_t length);
void AddRefRequest(StorageRequest* request);
void ReleaseRequest(StorageRequest* request);
void SetRequestCallback(StorageRequest* request, Streaming::CompletionCallback* callback);
// Ends one piece; the last one makes the request local when the whole range
// is present. Releases the caller's reference.
void CompletePendingPiece(StorageRequest* request, bool failed);
void CancelRequest(StorageRequest* request);
// True for a state no more processing changes: a waiter stops at it.
bool IsFinalState(int32_t state);
// The state once the request's event fires within the time, else 0.
int32_t WaitRequest(StorageRequest* request, uint32_t milliseconds);
// One pass of the process thread: 0 done, 1 more to do, 2 failed.
int ProcessRequest(StorageEntry* entry, StorageRequest* request);

}  // namespace Corvanta::Storage

namespace Corvanta::Streaming {

bool RequestRange(const File::Handle* stream, uint64_t offset, uint64_t length, CompletionCallback* callback,
                  uint32_t value);
// status: 0 local, 1 queued or cancelled, 2 otherwise.
bool RequestRangeAndWait(const File::Handle* stream, uint64_t offset, uint64_t length, int32_t* status, uint32_t value);

}  // namespace Corvanta::Streaming
