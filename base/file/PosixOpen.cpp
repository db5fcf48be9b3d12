/*
 * Opens files, reads their status and changes their times and write permission. An open runs in a
 * fixed order: flags, descriptor, lock, truncation, status, handle; a failure after the descriptor
 * exists closes it and leaves the request's handle as it was. The status read at open is stored in
 * the handle, and later queries by handle answer from it while it counts as cached. Queries by
 * path go to the file system each time.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/file/ErrorCodes.h"
#include "base/file/Handle.h"
#include "base/file/OpenMode.h"
#include "base/file/internal/PathBuffer.h"
#include "base/file/internal/PosixSupport.h"

namespace Corvanta::File::internal {
namespace {

int OpenFlags(int32_t mode) {
  const bool writes = mode & (MODE_WRITE | MODE_WRITE_SHARED);
  const bool reads = mode & (MODE_READ | MODE_READ_SHARED);
  int flags = writes && reads ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  // MODE_CREATE_TRUNCATE overrides MODE_EXISTING here, so the two together still create a missing
  // file.
  if (!(mode & MODE_EXISTING) || (mode & MODE_CREATE_TRUNCATE)) flags |= O_CREAT;
  if (mode & (MODE_TRUNCATE | MODE_CREATE_TRUNCATE)) flags |= O_TRUNC;
  if (mode & MODE_EXCLUSIVE_CREATE) flags |= O_EXCL;
  return flags | O_CLOEXEC;
}

void FillFromStatus(Handle* handle, const struct stat& st) {
  // Sizes already known through the extension win over the size on disk; the times and path type
  // are refreshed either way.
  const bool keepSizes = handle->extension && handle->extension->sizeKnown;
  if (!keepSizes) {
    handle->info.size = st.st_size;
    handle->info.secondSize = st.st_size;
  }
  handle->info.firstTime = TimeFromUnixSeconds(st.st_mtim.tv_sec);
  handle->info.modificationTime = handle->info.firstTime;
  handle->info.pathType = S_ISDIR(st.st_mode) ? PATH_DIRECTORY : PATH_FILE;
  handle->cached = 1;
}

Handle* NewHandle(const char* path, size_t length, int32_t mode) {
  // One block holds the handle, the path and its terminator, so one free releases them: "/a/b"
  // adds 5 bytes. calloc leaves the remaining fields zero.
  auto* handle = static_cast<Handle*>(std::calloc(1, sizeof(Handle) + length + 1));
  handle->path = reinterpret_cast<char*>(handle + 1);
  std::memcpy(handle->path, path, length + 1);
  handle->mode = mode;
  handle->info.name = handle->path;
  return handle;
}

// A descriptor of the file itself (never of what a link names) through which its mode can be
// changed: read access first, write access for a file its owner cannot read.
int OpenForMode(const char* path) {
  // O_NOFOLLOW makes a link fail instead of reaching its target, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | flags);
  return fd;
}

}  // namespace

bool PosixOpen(Layer*, Request& request) {
  const int32_t mode = request.mode;
  const char* shown = request.path ? request.path : "";
  if ((mode & 0xF) == 0) {
    SetCode(ERROR_INVALID);
    Report(ERROR_INVALID, "Posix Open - Bad file mode - %s", shown);
    return false;
  }
  if (request.path == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  PathBuffer path(request.path);
  // With the switch on, MODE_WRITE alone locks, while MODE_WRITE with MODE_READ_SHARED does not.
  // MODE_LOCK_EXCLUSIVE locks whatever the switch says.
  const bool lock =
      (mode & MODE_LOCK_EXCLUSIVE) || (OpenLockEnabled() && (mode & (MODE_WRITE | MODE_READ_SHARED)) == MODE_WRITE);
  int flags = OpenFlags(mode);
  // A file someone else holds locked must not be emptied by the open that is refused.
  const bool truncate = lock && (flags & O_TRUNC);
  if (truncate) flags &= ~O_TRUNC;
  int fd = open(path.c_str(), flags, 0777);
  if (fd < 0) {
    int err = errno;
    SetErrno(err, ERROR_CANNOT_OPEN);
    Report(ERROR_CANNOT_OPEN, "Posix Open (%d) - %s", err, path.c_str());
    return false;
  }
  if (lock && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    SetErrno(err, ERROR_CANNOT_OPEN);
    Report(ERROR_CANNOT_OPEN, "Posix Open - locked by another open (%d) - %s", err, path.c_str());
    close(fd);
    return false;
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    int err = errno;
    SetErrno(err, ERROR_CANNOT_OPEN);
    Report(ERROR_CANNOT_OPEN, "Posix Open (%d) - %s", err, path.c_str());
    close(fd);
    return false;
  }
  // Just a starting position, not O_APPEND: a later seek moves where writes go.
  if (mode & MODE_APPEND) lseek(fd, 0, SEEK_END);
  struct stat st;
  const bool statusRead = fstat(fd, &st) == 0;
  // POSIX lets a directory be opened for reading, so it is turned away here, with EISDIR supplied
  // by hand because no call has failed.
  if (!statusRead || S_ISDIR(st.st_mode)) {
    int err = statusRead ? EISDIR : errno;
    SetErrno(err, ERROR_NOT_FOUND);
    Report(ERROR_NOT_FOUND, "Posix Read (%d) - File not found - %s", err, path.c_str());
    close(fd);
    return false;
  }
  if (mode & MODE_NO_CACHE) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  // The name goes at once, but the data stays usable until the last descriptor closes.
  if (mode & MODE_DELETE_ON_OPEN) unlink(path.c_str());

  Handle* handle = request.handle ? request.handle : NewHandle(path.c_str(), path.size(), mode);
  handle->descriptor = fd;
  FillFromStatus(handle, st);
  request.handle = handle;
  return true;
}

bool PosixGetFileInfo(Layer*, Request& request) {
  if (request.path) {
    PathBuffer path(request.path);
    FileInfo* info = request.info ? request.info : &request.inlineInfo;
    request.info = info;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      info->pathType = PATH_MISSING;
      SetCode(ERROR_INVALID);
      return false;
    }
    const bool directory = S_ISDIR(st.st_mode);
    info->name = nullptr;
    info->size = st.st_size;
    info->secondSize = st.st_size;
    info->attributes = directory ? FileInfo::ATTRIBUTE_DIRECTORY : FileInfo::ATTRIBUTE_FILE;
    info->firstTime = TimeFromUnixSeconds(st.st_mtim.tv_sec);
    info->modificationTime = info->firstTime;
    info->pathType = directory ? PATH_DIRECTORY : PATH_FILE;
    info->regularFile = S_ISREG(st.st_mode) ? 1 : 0;
    return true;
  }
  Handle* handle = request.handle;
  if (handle == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  // MODE_WRITE_SHARED handles ask the kernel every time; others reuse the stored status until
  // something clears cached.
  if (!handle->cached || (handle->mode & MODE_WRITE_SHARED)) {
    struct stat st;
    if (fstat(handle->descriptor, &st) == 0) {
      FillFromStatus(handle, st);
    } else {
      handle->info.pathType = PATH_MISSING;
      handle->cached = 0;
    }
  }
  if (handle->info.name == nullptr || handle->info.name[0] == '\0') handle->info.name = handle->path;
  // Points into the handle, so the caller must be done with it before the handle is closed.
  request.info = &handle->info;
  return handle->cached != 0;
}

bool PosixSetAttributes(Layer*, Request& request) {
  const FileInfo* info = request.info ? request.info : &request.inlineInfo;
  if ((request.infoSelector & SELECT_MODIFICATION_TIME) && request.handle) {
    // Division drops the fraction, so 1.9 seconds becomes 1, and the limits below turn 2147483648
    // into 2147483647.
    int64_t seconds = (info->modificationTime.Ns() + kUnixEpochOffsetNs) / Time::kNsPerSecond;
    if (seconds > INT32_MAX) seconds = INT32_MAX;
    if (seconds < INT32_MIN) seconds = INT32_MIN;
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (futimens(request.handle->descriptor, times) != 0) {
      SetCode(ERROR_INVALID);
      return false;
    }
    request.handle->info.modificationTime = info->modificationTime;
    // A served bit is cleared, and the final test succeeds when none is left. Attributes requested
    // without a path keep their bit, so the call returns false.
    request.infoSelector &= ~SELECT_MODIFICATION_TIME;
  }
  if ((request.infoSelector & SELECT_ATTRIBUTES) && request.path) {
    PathBuffer path(request.path);
    // The mode is read and changed through one descriptor of the file itself: by path, a link
    // (or a file swapped in between) would have another file's mode changed.
    int fd = OpenForMode(path.c_str());
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    // Write permission changes for owner, group and others together: read-only turns 0644 into
    // 0444, and clearing it turns 0444 into 0666. The mask 07777 strips the file type bits before
    // fchmod.
    mode_t mode = (info->attributes & FileInfo::ATTRIBUTE_READ_ONLY) ? (st.st_mode & ~0222) : (st.st_mode | 0222);
    const bool changed = fchmod(fd, mode & 07777) == 0;
    close(fd);
    if (!changed) {
      SetCode(ERROR_INVALID);
      return false;
    }
    request.infoSelector &= ~SELECT_ATTRIBUTES;
  }
  return request.infoSelector == 0;
}

}  // namespace Corvanta::File::internal
