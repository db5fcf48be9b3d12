/*
 * Moves and copies a file for the POSIX layer. A move is a rename that refuses an existing
 * destination; across file systems it becomes a copy followed by deleting the source. The copy
 * goes through file handles in bounded steps and deletes the destination when a step fails.
 * Failures set an error code and return false.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/file/ErrorCodes.h"
#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/file/internal/PathBuffer.h"
#include "base/file/internal/PosixSupport.h"

namespace Corvanta::File::internal {
namespace {

// Upper bound of the copy buffer, which also keeps a step within int32_t. A file of 25 MiB goes in
// steps of at most 10, 10 and 5 MiB.
constexpr int64_t kCopyStep = 10 * 1024 * 1024;

// Compares device and inode instead of names, so a hard link or a symbolic link to the source is
// recognized too. A destination that does not exist makes stat fail and counts as different.
bool SameFile(const Handle* source, const char* destination) {
  struct stat from, to;
  PathBuffer path(destination);
  return fstat(source->descriptor, &from) == 0 && stat(path.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
         from.st_ino == to.st_ino;
}

}  // namespace

bool PosixMove(Layer*, Request& request) {
  if (request.path == nullptr || request.secondPath == nullptr || GetPathType(request.secondPath) != PATH_MISSING) {
    SetCode(ERROR_INVALID);
    return false;
  }
  PathBuffer from(request.path);
  PathBuffer to(request.secondPath);
  // The check above only spares a system call: something may appear at the destination (or be a
  // link that leads nowhere) by now, and the rename itself must refuse to replace it.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only EXDEV leads on to the copy; a destination that appeared in the meantime ends here.
  if (errno != EXDEV) {
    SetCode(ERROR_INVALID);
    return false;
  }
  // Across file systems the source goes only once its copy is complete.
  if (!Copy(request.path, request.secondPath, false)) return false;
  Delete(request.path);
  return true;
}

bool PosixCopy(Layer*, Request& request) {
  Handle* source = nullptr;
  if (request.path == nullptr || !Open(request.path, MODE_READ_EXISTING_SHARED, &source)) {
    SetCode(ERROR_NOT_FOUND);
    return false;
  }
  if (request.secondPath == nullptr) {
    Close(source);
    SetCode(ERROR_CANNOT_OPEN);
    return false;
  }
  // Truncating the destination would destroy the source it names.
  if (request.overwrite && SameFile(source, request.secondPath)) {
    Close(source);
    SetCode(ERROR_INVALID);
    Report(ERROR_INVALID, "Posix Copy - Same file - %s", request.secondPath);
    return false;
  }
  Handle* destination = nullptr;
  if (!Open(request.secondPath, request.overwrite ? MODE_WRITE_NEW : MODE_WRITE_EXCLUSIVE, &destination)) {
    Close(source);
    SetCode(ERROR_CANNOT_OPEN);
    return false;
  }

  // The size is read once and bounds the loop, so data appended later is not copied. For an empty
  // source step is 0, no buffer is needed, the loop is skipped and the empty destination is a
  // success.
  FileInfo info;
  bool ok = GetFileInfo(source, &info);
  const int64_t size = ok ? info.size : 0;
  const int64_t step = size < kCopyStep ? size : kCopyStep;
  std::unique_ptr<char[]> buffer(step > 0 ? new (std::nothrow) char[static_cast<size_t>(step)] : nullptr);
  if (step > 0 && !buffer) ok = false;
  for (int64_t offset = 0; ok && offset < size;) {
    int32_t count = static_cast<int32_t>(size - offset < step ? size - offset : step);
    // A count of 0 before the end means the source shrank; without this check offset would stop
    // advancing and the loop would not end.
    if (!ReadAt(source, buffer.get(), offset, &count, 0) || count == 0) {
      ok = false;
      break;
    }
    int32_t written = count;
    if (!WriteAt(destination, buffer.get(), offset, &written, 0)) {
      ok = false;
      break;
    }
    offset += count;
  }
  Close(source);
  Close(destination);
  // Runs after both handles are closed. With overwrite the old content was already given up at
  // opening, so a failed copy leaves no destination.
  if (!ok) Delete(request.secondPath);
  return ok;
}

}  // namespace Corvanta::File::internal
