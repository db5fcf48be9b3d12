/*
 * Serves file requests with POSIX calls: a table built at compile time maps operation codes to
 * functions, some defined here and the larger ones elsewhere. An operation ignores its layer
 * argument, takes its input from the request, writes its answer back there and returns false on
 * failure. The helpers at the top are shared with those other functions and record failures in the
 * error state. The exclusive-lock switch also lives here, as one process-wide flag that opens
 * consult.
 */
#include "base/file/PosixLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file/ErrorCodes.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/file/internal/PathBuffer.h"
#include "base/file/internal/PosixSupport.h"
#include "base/string/Format.h"

namespace Corvanta::File {
namespace internal {

// Leaves the native number as it was, which suits failures without a system error. SetErrno stores
// both.
void SetCode(int32_t code) { GetErrorState().lastError = code; }

void SetErrno(int err, int32_t code) {
  ErrorState& state = GetErrorState();
  state.nativeError = err;
  state.lastError = code;
}

void Report(int32_t code, const char* format, ...) {
  char text[String::kMessageSize];
  va_list args;
  va_start(args, format);
  String::VFormat(text, sizeof text, format, args);
  va_end(args);
  PushError(code, text, ERROR_CATEGORY_FILE);
}

bool IsRoot() { return geteuid() == 0; }

namespace {
std::atomic<bool> g_openLock{false};
}

// Relaxed order is enough, since the flag guards no other data.
bool OpenLockEnabled() { return g_openLock.load(std::memory_order_relaxed); }

}  // namespace internal

using namespace internal;

namespace {

// Stores no code, unlike Reserved, so the caller sees false and an unchanged error state.
bool NotImplemented(Layer*, Request&) { return false; }
bool Succeed(Layer*, Request&) { return true; }

bool Reserved(Layer*, Request&) {
  SetCode(ERROR_NOT_SUPPORTED);
  return false;
}

bool PosixSetWorkingDirectory(Layer*, Request& request) {
  if (request.path == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  PathBuffer path(request.path);
  return chdir(path.c_str()) == 0;
}

bool PosixClose(Layer*, Request& request) {
  if (Handle* handle = request.handle) {
    close(handle->descriptor);
    // free matches the calloc in NewHandle, which puts the path in the same block as the handle.
    std::free(handle);
  }
  request.handle = nullptr;
  return true;
}

bool PosixGetWorkingDirectory(Layer*, Request& request) {
  if (request.outBuffer == nullptr || request.outSize <= 0) {
    SetCode(ERROR_INVALID);
    return false;
  }
  std::memset(request.outBuffer, 0, static_cast<size_t>(request.outSize));
  return getcwd(request.outBuffer, static_cast<size_t>(request.outSize)) != nullptr;
}

// Succeeds even for a missing path, because that is an answer here and not an error. stat follows
// links, so a dangling link counts as missing.
bool PosixGetPathType(Layer*, Request& request) {
  if (request.info == nullptr) request.info = &request.inlineInfo;
  PathBuffer path(request.path);
  struct stat st;
  if (request.path == nullptr || stat(path.c_str(), &st) != 0)
    request.info->pathType = PATH_MISSING;
  else
    request.info->pathType = S_ISDIR(st.st_mode) ? PATH_DIRECTORY : PATH_FILE;
  return true;
}

bool PosixFlush(Layer*, Request& request) {
  if (request.handle == nullptr) return false;
  return fsync(request.handle->descriptor) == 0;
}

bool PosixGetPosition(Layer*, Request& request) {
  off_t position = request.handle ? lseek(request.handle->descriptor, 0, SEEK_CUR) : -1;
  if (position < 0) {
    SetCode(ERROR_INVALID);
    return false;
  }
  request.value = position;
  return true;
}

bool PosixIsAbsolutePath(Layer*, Request& request) {
  // "/x" and "\x" are absolute, while "C:\x" is not: the first character decides.
  return request.path && (request.path[0] == '/' || request.path[0] == '\\');
}

bool PosixRemoveDirectory(Layer*, Request& request) {
  if (request.path == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  PathBuffer path(request.path);
  return rmdir(path.c_str()) == 0;
}

bool PosixSetCaching(Layer*, Request& request) {
  if (request.handle == nullptr) return false;
  // Written data has to reach the disk first, because POSIX_FADV_DONTNEED does not drop dirty
  // pages.
  Flush(request.handle);
  int advice = (request.mode & MODE_NO_CACHE) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
  return posix_fadvise(request.handle->descriptor, 0, 0, advice) == 0;
}

bool PosixSetPosition(Layer*, Request& request) {
  int whence = request.origin == ORIGIN_BEGIN ? SEEK_SET : request.origin == ORIGIN_CURRENT ? SEEK_CUR : SEEK_END;
  if (request.handle == nullptr || lseek(request.handle->descriptor, request.value, whence) < 0) {
    // errno is consulted just when there was a handle; without one no call was made and its value
    // is stale.
    SetCode(request.handle && errno == ENOSPC ? ERROR_DISK_FULL : ERROR_INVALID);
    return false;
  }
  return true;
}

bool PosixSetEndOfFile(Layer*, Request& request) {
  Handle* handle = request.handle;
  int64_t position = 0;
  // The seek turns value and origin into an absolute length. For a 100-byte file, -20 from the end
  // gives 80; the file is cut there and the position stays at 80.
  if (handle == nullptr || !SetPosition(handle, request.value, request.origin) || !GetPosition(handle, &position)) {
    SetCode(ERROR_INVALID);
    return false;
  }
  // Makes the next PosixGetFileInfo ask the kernel again instead of returning the old size.
  handle->cached = 0;
  if (ftruncate(handle->descriptor, position) != 0) {
    SetCode(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_INVALID);
    return false;
  }
  return true;
}

bool PosixDelete(Layer*, Request& request) {
  if (request.path == nullptr) return false;
  PathBuffer path(request.path);
  return unlink(path.c_str()) == 0;
}

constexpr OperationTable MakePosixTable() {
  OperationTable table{};
  // Entries are placed by SlotOf, so their order below is free; a slot without an entry keeps its
  // value-initialized state.
  auto set = [&table](int32_t code, Operation op) { table.slots[SlotOf(code)] = op; };
  set(OP_IS_SPARSE_SUPPORTED, NotImplemented);
  set(OP_SET_WORKING_DIRECTORY, PosixSetWorkingDirectory);
  set(OP_CLOSE, PosixClose);
  set(OP_RESERVED, Reserved);
  set(OP_GET_WORKING_DIRECTORY, PosixGetWorkingDirectory);
  set(OP_PROCESS_DIRECTORY, PosixProcessDirectory);
  set(OP_GET_PATH_TYPE, PosixGetPathType);
  set(OP_FLUSH, PosixFlush);
  set(OP_GET_FILE_INFO, PosixGetFileInfo);
  set(OP_GET_FREE_SPACE, PosixGetFreeSpace);
  set(OP_GET_POSITION, PosixGetPosition);
  set(OP_GET_ROOT_LENGTH, PosixGetRootLength);
  set(OP_IS_ABSOLUTE_PATH, PosixIsAbsolutePath);
  set(OP_IS_FILE_IN_USE, PosixIsFileInUse);
  set(OP_GET_ABSOLUTE_PATH, PosixGetAbsolutePath);
  set(OP_CREATE_DIRECTORY, PosixCreateDirectory);
  set(OP_MOVE, PosixMove);
  set(OP_COPY, PosixCopy);
  set(OP_OPEN, PosixOpen);
  set(OP_READ, PosixRead);
  set(OP_READ_AT, PosixReadAt);
  set(OP_REMOVE_DIRECTORY, PosixRemoveDirectory);
  set(OP_SET_CACHING, PosixSetCaching);
  set(OP_SET_END_OF_FILE, PosixSetEndOfFile);
  set(OP_SET_ATTRIBUTES, PosixSetAttributes);
  set(OP_SET_POSITION, PosixSetPosition);
  set(OP_SET_SPARSE, NotImplemented);
  set(OP_SET_ZERO_RANGE, NotImplemented);
  set(OP_DELETE, PosixDelete);
  set(OP_WRITE, PosixWrite);
  set(OP_WRITE_AT, PosixWriteAt);
  set(OP_SHUTDOWN, Succeed);
  return table;
}

constexpr OperationTable kPosixTable = MakePosixTable();

}  // namespace

const OperationTable* PosixLayerTable() { return &kPosixTable; }

bool SetOpenLockEnabled(bool enabled) { return g_openLock.exchange(enabled); }

}  // namespace Corvanta::File
