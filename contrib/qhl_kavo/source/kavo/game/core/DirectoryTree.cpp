#include "kavo/DirectoryTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/file/Descriptor.h"
#include "base/log/crv/FileIo.h"
#include "kavo/Path.h"

namespace kavo {
namespace {

constexpr size_t kCopyChunk = 65536;
constexpr size_t kResolveBuffer = 1024;

bool IsDotEntry(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

// Recreates a symbolic link with the same target text.
bool CopyLink(const char* from, const char* to) {
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(from, target, PATH_MAX);
  if (n < 0) return false;
  target[n] = '\0';
  return ::symlink(target, to) == 0;
}

// A folder as the walk knows it: the same inode on the same mount.
struct Identity {
  uint64_t device = 0, inode = 0, mount = 0;
  bool knowsMount = false;
  bool Same(const Identity& o) const { return device == o.device && inode == o.inode; }
  // Where the kernel does not tell mounts apart, the device at least.
  bool SameMount(const Identity& o) const {
    return device == o.device && (!knowsMount || !o.knowsMount || mount == o.mount);
  }
};

bool Identify(int fd, Identity* id) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return false;
  id->device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id->inode = sx.stx_ino;
  id->knowsMount = (sx.stx_mask & STATX_MNT_ID) != 0;
  id->mount = sx.stx_mnt_id;
  return true;
}

// The entries of an open folder, read whole so that its descriptor can be closed before the walk
// goes deeper. A failed read leaves some unnamed: the folder then stays, and `ok` says so.
std::vector<std::string> ListNames(int fd, bool* ok) {
  std::vector<std::string> names;
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    *ok = false;
    return names;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) *ok = false;
      break;
    }
    if (!IsDotEntry(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// One folder of the walk: its identity, its names and how far it is.
struct Level {
  Identity id;
  std::vector<std::string> names;
  size_t next;
};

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
    if (!Corvanta::Fd::WriteAll(out, chunk.get(), static_cast<size_t>(n))) ok = false;
  }
  ::close(in);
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

bool RemoveDirectoryTreeAt(int dirFd, const char* name) {
  if (!name || !*name || IsDotEntry(name) || std::strchr(name, '/')) {
    errno = EINVAL;
    return false;
  }
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Identity top;
  if (!Identify(fd, &top)) {
    ::close(fd);
    return false;
  }
  // One descriptor at a time, whatever the depth: the way back up is "..", checked to be the
  // folder that was left, so that no path is ever joined and no level holds a descriptor.
  bool ok = true;
  std::vector<Level> levels;
  levels.push_back({top, ListNames(fd, &ok), 0});
  while (levels.size() > 1 || levels.back().next < levels.back().names.size()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      Identity above;
      const bool back = up >= 0 && Identify(up, &above) && above.Same(levels.back().id);
      ::close(fd);
      if (!back) {
        // Moved while it was being emptied: what lies above it now is not this tree.
        if (up >= 0) ::close(up);
        errno = EXDEV;
        return false;
      }
      fd = up;
      const std::string& emptied = levels.back().names[levels.back().next - 1];
      if (::unlinkat(fd, emptied.c_str(), AT_REMOVEDIR) != 0) ok = false;
      continue;
    }
    const std::string& entry = level.names[level.next++];
    // Anything but a folder goes at once (a link itself, never what it names); unlink tells a
    // folder by EISDIR, whatever the listing said.
    if (::unlinkat(fd, entry.c_str(), 0) == 0) continue;
    if (errno != EISDIR) {
      ok = false;
      continue;
    }
    const int sub = ::openat(fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Identity id;
    if (sub < 0 || !Identify(sub, &id) || !id.SameMount(top)) {
      // Another file system or mount is not this tree's, nor is a folder swapped in after the
      // unlink: an empty folder that cannot be listed still goes.
      if (sub >= 0) ::close(sub);
      if (sub >= 0 || ::unlinkat(fd, entry.c_str(), AT_REMOVEDIR) != 0) ok = false;
      continue;
    }
    ::close(fd);
    fd = sub;
    levels.push_back({id, ListNames(fd, &ok), 0});
  }
  ::close(fd);
  return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && ok;
}

bool RemoveDirectoryTree(const char* path) {
  if (!path) return false;
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  int parent = AT_FDCWD;
  if (slash != std::string::npos) {
    // The folders above the tree are the caller's choice, links included.
    parent = ::open(slash == 0 ? "/" : folder.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
  }
  const bool removed = RemoveDirectoryTreeAt(parent, name.c_str());
  if (parent != AT_FDCWD) {
    const int err = errno;
    ::close(parent);
    errno = err;
  }
  return removed;
}

void LockPathResolution() {}
void UnlockPathResolution() {}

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
  if (total >= kResolveBuffer || total + 1 > outLength) return false;
  std::memcpy(out, real, n);
  if (addSlash) out[n++] = '/';
  std::memcpy(out + n, lastName, nameLength + 1);
  n += nameLength;
  if (n == 0) return false;
  struct stat st;
  if (out[n - 1] != '/' && ::stat(out, &st) == 0 && S_ISDIR(st.st_mode) && n + 2 <= outLength) {
    out[n++] = '/';
    out[n] = '\0';
  }
  return std::strcmp(out, source) != 0;
}

}  // namespace kavo
