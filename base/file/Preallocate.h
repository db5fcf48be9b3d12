#pragma once

#include <cstdint>

namespace Corvanta::File {

struct Handle;

enum PreallocateResult : int32_t {
  PREALLOCATE_MADE = 1,
  PREALLOCATE_SLOW_DONE = 3,  // the slow way reached the size, or shrank the file
  PREALLOCATE_FAST_DONE = 4,
  PREALLOCATE_CANCELED = 5,
};

// Returns false to cancel the slow way.
using PreallocateProgress = bool (*)(int64_t bytesReached, void* userData);

struct PreallocateRequest {
  static constexpr int32_t kDefaultBlockSize = 1000000;
  static constexpr int32_t kMinBlockSize = 1000000;
  static constexpr int32_t kMaxBlockSize = 100000000;

  int64_t targetSize = 0;
  int32_t result = PREALLOCATE_MADE;
  PreallocateProgress progress = nullptr;
  void* userData = nullptr;
  int32_t blockSize = kDefaultBlockSize;
  int32_t reserved = 0;
};

// Grows or shrinks the file at `path` to the target size: with
// MODE_PREALLOCATE_FAST by reserving blocks, with MODE_PREALLOCATE_SLOW (when
// the fast way is absent or failed) by writing zeros. The result is that of
// the last way tried.
bool Preallocate(const char* path, int32_t mode, PreallocateRequest* request);
bool PreallocateFast(Handle* handle, PreallocateRequest* request);
bool PreallocateSlow(Handle* handle, PreallocateRequest* request);

}  // namespace Corvanta::File
