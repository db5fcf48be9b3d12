/*
 * Copies and removes directory trees and resolves paths with POSIX calls. Both tree walks recurse
 * through lstat, so symbolic links are handled as links and never entered. A failed entry does not
 * stop a walk: the remaining entries are still processed and the final result is false, which
 * means a false return can leave a partly finished tree.
 */
#include "kavo/DirectoryTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/log/crv/FileIo.h"
#include "kavo/Path.h"

namespace kavo {
namespace {

constexpr size_t kCopyChunk = 65536;
constexpr size_t kResolveBuffer = 1024;

// A write may accept only part of the data: if 40000 of 65536 bytes go out, the loop retries with
// the remaining 25536.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = crv::WriteRetry(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool IsDotEntry(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

// Recreates a symbolic link with the same target text.
bool CopyLink(const char* from, const char* to) {
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(from, target, PATH_MAX);
  if (n < 0) return false;
  // readlink does not terminate the text, hence the extra byte in the buffer.
  target[n] = '\0';
  return ::symlink(target, to) == 0;
}

}  // namespace

bool CopyFile(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // Never written through a link at the target's name.
  int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kCopyChunk]);
  bool ok = true;
  for (;;) {
    ssize_t n = crv::ReadRetry(in, chunk.get(), kCopyChunk);
    if (n <= 0) {
      if (n < 0) ok = false;
      break;
    }
    if (!WriteAll(out, chunk.get(), static_cast<size_t>(n))) ok = false;
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so its result counts towards
  // success.
  if (::close(out) != 0) ok = false;
  return ok;
}

bool CopyDirectoryTree(const char* from, const char* to) {
  DIR* dir = ::opendir(from);
  if (!dir) return false;
  ::mkdir(to, 0777);  // an existing target is fine
  bool ok = true;
  while (struct dirent* entry = ::readdir(dir)) {
    if (IsDotEntry(entry->d_name)) continue;
    char source[kMaxNativePath + 1], target[kMaxNativePath + 1];
    if (!JoinPath(source, from, entry->d_name) || !JoinPath(target, to, entry->d_name)) {
      ok = false;
      continue;
    }
    // lstat: a link to an ancestor would otherwise recurse without end.
    struct stat st;
    if (::lstat(source, &st) != 0) {
      ok = false;
      continue;
    }
    bool copied = S_ISLNK(st.st_mode)   ? CopyLink(source, target)
                  : S_ISDIR(st.st_mode) ? CopyDirectoryTree(source, target)
                                        : CopyFile(source, target);
    if (!copied) ok = false;
  }
  ::closedir(dir);
  return ok;
}

bool RemoveDirectoryTree(const char* path) {
  DIR* dir = ::opendir(path);
  if (!dir) return false;
  bool ok = true;
  while (struct dirent* entry = ::readdir(dir)) {
    if (IsDotEntry(entry->d_name)) continue;
    char child[kMaxNativePath + 1];
    if (!JoinPath(child, path, entry->d_name)) {
      ok = false;
      continue;
    }
    struct stat st;
    if (::lstat(child, &st) != 0) {
      ok = false;
      continue;
    }
    bool removed = S_ISDIR(st.st_mode) ? RemoveDirectoryTree(child) : ::unlink(child) == 0;
    if (!removed) ok = false;
  }
  ::closedir(dir);
  // rmdir is tried even after a failed child, and ok still forces a false result.
  return ::rmdir(path) == 0 && ok;
}

void LockPathResolution() {}
void UnlockPathResolution() {}

// Resolves the directory part with realpath and appends the last name as given, so the last
// component need not exist. False means either a failure or a result identical to source; in the
// second case out is already filled.
bool ResolveRealPath(void*, const char* source, char* out, size_t outLength) {
  if (!source || !out || outLength == 0) return false;
  size_t sourceLength = std::strlen(source);
  if (sourceLength >= kResolveBuffer) return false;
  char directory[kResolveBuffer];
  const char* lastName;
  const char* slash = std::strrchr(source, '/');
  if (slash) {
    size_t n = static_cast<size_t>(slash - source);
    if (n == 0) n = 1;  // "/name": the directory is the root
    std::memcpy(directory, source, n);
    directory[n] = '\0';
    lastName = slash + 1;
  } else {
    std::strcpy(directory, ".");
    lastName = IsDotEntry(source) ? "" : source;
    if (IsDotEntry(source)) std::strcpy(directory, source);
  }
  char real[PATH_MAX];
  if (!::realpath(directory, real)) return false;
  size_t n = std::strlen(real);
  if (n >= kResolveBuffer) return false;
  size_t nameLength = std::strlen(lastName);
  bool addSlash = n == 0 || real[n - 1] != '/';
  size_t total = n + (addSlash ? 1 : 0) + nameLength;
  // The extra one is the terminator: "/srv/data" plus a slash and "x.bin" makes 15 characters and
  // needs an outLength of at least 16.
  if (total >= kResolveBuffer || total + 1 > outLength) return false;
  std::memcpy(out, real, n);
  if (addSlash) out[n++] = '/';
  std::memcpy(out + n, lastName, nameLength + 1);
  n += nameLength;
  if (n == 0) return false;
  struct stat st;
  // Directories get a trailing slash, and stat makes this hold for links to directories too. Slash
  // and terminator need n + 2 bytes; with less room the slash is left out without an error.
  if (out[n - 1] != '/' && ::stat(out, &st) == 0 && S_ISDIR(st.st_mode) && n + 2 <= outLength) {
    out[n++] = '/';
    out[n] = '\0';
  }
  return std::strcmp(out, source) != 0;
}

}  // namespace kavo
