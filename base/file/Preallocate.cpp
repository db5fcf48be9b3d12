/*
 * Brings a file to a target size, either by reserving blocks with fallocate or by writing zeros
 * past its end. Preallocate picks the way from the mode bits, opens the file afresh for each
 * attempt and falls back to the slow way only if the fast one did not succeed. Each attempt holds
 * its own layer stack, which must outlive the handle opened on it.
 */
#include "base/file/Preallocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorCodes.h"
#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/file/internal/PosixSupport.h"

namespace Corvanta::File {

using internal::Report;
using internal::SetCode;
using internal::SetErrno;

namespace {

bool FailStep(const char* step, const Handle* handle) {
  // errno is saved first because the calls below may change it. The constant false lets callers
  // return the failure in one statement.
  int err = errno;
  SetErrno(err, ERROR_SYSTEM_BASE + err);
  Report(ERROR_SYSTEM_BASE + err, "PreallocateFast/Posix - %s - %s", step, handle->path);
  return false;
}

// Opens on the given stack; the request has no front end of its own there.
bool OpenOn(Layer* stack, const char* path, int32_t mode, Handle** handle) {
  Request request;
  request.op = OP_OPEN;
  request.path = path;
  request.mode = mode;
  if (!Dispatch(stack, request)) return false;
  *handle = request.handle;
  return true;
}

void CloseOn(Layer* stack, Handle* handle) {
  Request request;
  request.op = OP_CLOSE;
  request.handle = handle;
  Dispatch(stack, request);
}

}  // namespace

bool PreallocateFast(Handle* handle, PreallocateRequest* request) {
  if (handle == nullptr || request == nullptr || !internal::IsRoot()) return false;
  const off_t size = request->targetSize;
  // Reserve the blocks first without touching the size, so a refusal leaves
  // the file as it was; then make the size visible and cut anything beyond.
  if (fallocate(handle->descriptor, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      fallocate(handle->descriptor, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
    return FailStep("preallocate", handle);
  // Without the keep-size flag fallocate raises the size to the target but never lowers it, so a
  // file that was longer is left for ftruncate to cut.
  if (fallocate(handle->descriptor, 0, 0, size) != 0) return FailStep("setsize", handle);
  if (ftruncate(handle->descriptor, size) != 0) return FailStep("truncate", handle);
  // The size changed behind the handle through its raw descriptor, so the cached mark is dropped
  // as it is after a write.
  handle->cached = 0;
  request->result = PREALLOCATE_FAST_DONE;
  return true;
}

bool PreallocateSlow(Handle* handle, PreallocateRequest* request) {
  if (handle == nullptr || request == nullptr) return false;
  int32_t block = request->blockSize;
  // Out-of-range block sizes are clamped, not refused: 0 becomes 1000000.
  if (block < PreallocateRequest::kMinBlockSize) block = PreallocateRequest::kMinBlockSize;
  if (block > PreallocateRequest::kMaxBlockSize) block = PreallocateRequest::kMaxBlockSize;

  FileInfo info;
  int64_t size = GetFileInfo(handle, &info) ? info.size : 0;
  const int64_t target = request->targetSize;
  // Shrinking needs no zeros, so it returns before a block is allocated and without calling
  // progress.
  if (target < size) {
    if (!SetEndOfFile(handle, target, ORIGIN_BEGIN)) return false;
    request->result = PREALLOCATE_SLOW_DONE;
    return true;
  }
  std::unique_ptr<char[]> zeros;
  // The trailing parentheses zero the block. A file already at its target skips both the
  // allocation and the loop.
  if (size < target) zeros.reset(new (std::nothrow) char[static_cast<size_t>(block)]());
  if (size < target && !zeros) {
    SetCode(ERROR_NOT_SUPPORTED);
    Report(ERROR_NOT_SUPPORTED, "PreallocateSlow - filewrite - %s", handle->path);
    return false;
  }
  while (size < target) {
    // The last block is cut to the rest: growing from 500000 to 2700000 in blocks of 1000000
    // writes 1000000, 1000000 and 200000.
    int32_t count = static_cast<int32_t>(target - size < block ? target - size : block);
    if (!WriteAt(handle, zeros.get(), size, &count, 0)) {
      SetCode(ERROR_NOT_SUPPORTED);
      Report(ERROR_NOT_SUPPORTED, "PreallocateSlow - filewrite - %s", handle->path);
      return false;
    }
    size += count;
    // Progress gets the file size reached, not the bytes added, and runs after the last block too.
    // A cancel keeps what was written so far.
    if (request->progress && !request->progress(size, request->userData)) {
      request->result = PREALLOCATE_CANCELED;
      SetCode(ERROR_NOT_SUPPORTED);
      Report(ERROR_NOT_SUPPORTED, "PreallocateSlow - canceled - %s", handle->path);
      return false;
    }
  }
  request->result = PREALLOCATE_SLOW_DONE;
  return true;
}

bool Preallocate(const char* path, int32_t mode, PreallocateRequest* request) {
  if (path == nullptr || request == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  // The two selector bits steer this function only and are kept out of the open mode. With neither
  // set, nothing is opened and the result is false.
  const int32_t openMode = mode & ~(MODE_PREALLOCATE_FAST | MODE_PREALLOCATE_SLOW);
  bool ok = false;
  if (mode & MODE_PREALLOCATE_FAST) {
    Layer* stack = AcquireStack();
    Handle* handle = nullptr;
    if (OpenOn(stack, path, openMode, &handle)) {
      ok = PreallocateFast(handle, request);
      CloseOn(stack, handle);
    } else {
      SetCode(ERROR_CANNOT_OPEN);
      Report(ERROR_CANNOT_OPEN, "PreallocateFast/Posix - open - %s", path);
    }
    Layer::Release(stack);
  }
  if ((mode & MODE_PREALLOCATE_SLOW) && !ok) {
    Layer* stack = AcquireLocalStack();
    Handle* handle = nullptr;
    if (OpenOn(stack, path, openMode, &handle)) {
      ok = PreallocateSlow(handle, request);
      CloseOn(stack, handle);
    }
    Layer::Release(stack);
  }
  return ok;
}

}  // namespace Corvanta::File
