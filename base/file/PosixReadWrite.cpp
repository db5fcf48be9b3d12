/*
 * Moves bytes between a request's buffer and its descriptor, repeating the system call until the
 * whole count is done, the file ends or an error stops it. The four entries differ only in
 * direction and in whether request.value may serve as an offset. On return request.count holds the
 * bytes really moved, so callers must compare it with what they asked for.
 */
#include <unistd.h>

#include <cerrno>

#include "base/file/ErrorCodes.h"
#include "base/file/Handle.h"
#include "base/file/internal/PosixSupport.h"

namespace Corvanta::File::internal {
namespace {

bool ReadLoop(Request& request, bool positioned) {
  Handle* handle = request.handle;
  if (request.count <= 0) return true;
  if (handle == nullptr || request.buffer == nullptr) {
    SetCode(ERROR_INVALID);
    request.count = 0;
    return false;
  }
  // A negative offset in a positioned request falls back to the descriptor's current position.
  const bool atOffset = positioned && request.value >= 0;
  int64_t offset = request.value;
  auto* cursor = static_cast<char*>(request.buffer);
  const size_t wanted = static_cast<size_t>(request.count);
  size_t done = 0;
  while (done < wanted) {
    // errno is cleared so that the end-of-file report carries a stable number.
    errno = 0;
    ssize_t got = atOffset ? pread(handle->descriptor, cursor + done, wanted - done, offset)
                           : read(handle->descriptor, cursor + done, wanted - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
      // pread does not move the file position, so the offset has to advance by hand after a
      // partial read.
      offset += got;
      continue;
    }
    int err = errno;
    // End of file counts as success with a short count: asking for 100 bytes with 30 left returns
    // true and count 30, with ERROR_END_OF_FILE set.
    if (got == 0) {
      SetErrno(err, ERROR_END_OF_FILE);
      Report(ERROR_END_OF_FILE, "Posix Read (%d) - End of File - %s", err, handle->path);
      request.count = static_cast<int32_t>(done);
      return true;
    }
    // A signal before any byte arrived is no failure; the same range is asked for again.
    if (err == EINTR) continue;
    SetErrno(err, ERROR_SYSTEM_BASE + err);
    Report(ERROR_SYSTEM_BASE + err, "Posix Read (%d) - %s", err, handle->path);
    request.count = static_cast<int32_t>(done);
    return false;
  }
  return true;
}

bool WriteLoop(Request& request, bool positioned) {
  Handle* handle = request.handle;
  if (request.count <= 0) return true;
  if (handle == nullptr || request.buffer == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  // Cleared before the first write, so a write that fails halfway leaves it cleared too.
  handle->cached = 0;
  const bool atOffset = positioned && request.value >= 0;
  int64_t offset = request.value;
  const auto* cursor = static_cast<const char*>(request.buffer);
  const size_t wanted = static_cast<size_t>(request.count);
  size_t done = 0;
  while (done < wanted) {
    errno = 0;
    ssize_t put = atOffset ? pwrite(handle->descriptor, cursor + done, wanted - done, offset)
                           : write(handle->descriptor, cursor + done, wanted - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      offset += put;
      continue;
    }
    int err = errno;
    if (put < 0 && err == EINTR) continue;
    // A write of zero bytes sets no useful errno, so it gets its own code, and stopping there
    // keeps the loop from spinning.
    const int32_t code = put == 0 ? ERROR_WRITE_FAILED : ERROR_SYSTEM_BASE + err;
    SetErrno(err, code);
    Report(code, "Posix Write (%d) - %s", err, handle->path);
    break;
  }
  request.count = static_cast<int32_t>(done);
  return done == wanted;
}

}  // namespace

bool PosixRead(Layer*, Request& request) { return ReadLoop(request, false); }
bool PosixReadAt(Layer*, Request& request) { return ReadLoop(request, true); }
bool PosixWrite(Layer*, Request& request) { return WriteLoop(request, false); }
bool PosixWriteAt(Layer*, Request& request) { return WriteLoop(request, true); }

}  // namespace Corvanta::File::internal
