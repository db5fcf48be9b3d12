#include "base/file/OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/file/ErrorCodes.h"
#include "base/file/internal/PosixSupport.h"

namespace Corvanta::File {
namespace {

constexpr int kAlwaysFlags = O_NOFOLLOW | O_CLOEXEC;

// Set once the kernel (or a sandbox's filter) turned openat2 away; the walk serves from then on.
std::atomic<bool> gNoOpenat2{false};

// Splits `path` into its components; false (errno EXDEV) for a path that would leave the folder.
bool Components(const char* path, std::vector<std::string_view>* parts) {
  std::string_view rest = path ? path : "";
  if (!rest.empty() && rest.front() == '/') {
    errno = EXDEV;
    return false;
  }
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return false;
    }
    parts->push_back(part);
  }
  return true;
}

int Fail(const char* what, const char* path) {
  const int err = errno;
  const int32_t code = err == ENOENT ? ERROR_NOT_FOUND : ERROR_CANNOT_OPEN;
  internal::SetErrno(err, code);
  internal::Report(code, "%s (%d) - %s", what, err, path ? path : "");
  errno = err;
  return -1;
}

// Steps from `from` into the folder `name` without following a link; the descriptor is O_PATH, so
// a folder the caller may only search is passed through like a readable one.
int StepInto(int from, std::string_view name) {
  std::string part(name);
  int fd = openat(from, part.c_str(), O_PATH | kAlwaysFlags);
  if (fd < 0) return -1;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISDIR(st.st_mode)) {
    const int err = !known ? errno : S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// With O_PATH | O_NOFOLLOW both ways hand back the link itself; a link is never what is opened.
int RefuseLink(int fd, int flags) {
  if (fd < 0 || !(flags & O_PATH)) return fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) return fd;
  close(fd);
  errno = ELOOP;
  return -1;
}

// O_DIRECTORY is checked before O_NOFOLLOW, so a link as the last component reads "not a folder";
// it is reported as the link it is.
int NameLinkAsLink(int dirFd, const std::vector<std::string_view>& parts) {
  if (errno != ENOTDIR || parts.empty()) return -1;
  int parent = dirFd;
  for (size_t i = 0; i + 1 < parts.size() && parent >= 0; ++i) {
    int next = StepInto(parent, parts[i]);
    if (parent != dirFd) close(parent);
    parent = next;
  }
  struct stat st;
  const bool link = parent >= 0 && fstatat(parent, std::string(parts.back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
  if (parent >= 0 && parent != dirFd) close(parent);
  errno = link ? ELOOP : ENOTDIR;
  return -1;
}

int WalkOpen(int dirFd, const std::vector<std::string_view>& parts, int flags, unsigned mode) {
  int current = dirFd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = StepInto(current, parts[i]);
    const int err = errno;
    if (current != dirFd) close(current);
    if (next < 0) {
      errno = err;
      return -1;
    }
    current = next;
  }
  std::string last = parts.empty() ? std::string(".") : std::string(parts.back());
  int fd = openat(current, last.c_str(), flags | kAlwaysFlags, mode);
  const int err = errno;
  if (current != dirFd) close(current);
  errno = err;
  return RefuseLink(fd, flags);
}

int KernelOpen(int dirFd, const char* path, int flags, unsigned mode) {
  struct open_how how = {};
  how.flags = static_cast<unsigned>(flags | kAlwaysFlags);
  // openat2 refuses a mode with flags that make no file.
  // (O_TMPFILE includes the O_DIRECTORY bit, so it is tested whole.)
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const char* name = path && *path ? path : ".";
  return static_cast<int>(syscall(SYS_openat2, dirFd, name, &how, sizeof how));
}

}  // namespace

namespace internal {
int OpenBeneathByWalk(int dirFd, const char* path, int flags, unsigned mode) {
  std::vector<std::string_view> parts;
  if (!Components(path, &parts)) return Fail("Open beneath", path);
  int fd = WalkOpen(dirFd, parts, flags, mode);
  if (fd < 0) NameLinkAsLink(dirFd, parts);
  return fd >= 0 ? fd : Fail("Open beneath", path);
}
}  // namespace internal

int OpenBeneath(int dirFd, const char* path, int flags, unsigned mode) {
  std::vector<std::string_view> parts;
  if (!Components(path, &parts)) return Fail("Open beneath", path);
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    int fd = KernelOpen(dirFd, path, flags, mode);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      fd = RefuseLink(fd, flags);
      if (fd < 0) NameLinkAsLink(dirFd, parts);
      return fd >= 0 ? fd : Fail("Open beneath", path);
    }
    // EPERM is how seccomp filters commonly deny a call they do not know; a real permission
    // refusal answers EACCES.
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  return internal::OpenBeneathByWalk(dirFd, path, flags, mode);
}

int OpenEntryBeneath(int dirFd, const char* name, int flags, unsigned mode) {
  if (!name || !*name || std::strcmp(name, ".") == 0 || std::strchr(name, '/')) {
    errno = name && (name[0] == '/' || std::strncmp(name, "../", 3) == 0) ? EXDEV : EINVAL;
    return -1;
  }
  if (std::strcmp(name, "..") == 0) {
    errno = EXDEV;
    return -1;
  }
  // One component: O_NOFOLLOW alone keeps the open from following a link.
  int fd = RefuseLink(openat(dirFd, name, flags | kAlwaysFlags, mode), flags);
  struct stat st;
  if (fd < 0 && errno == ENOTDIR && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    errno = ELOOP;
  return fd;
}

int OpenParentBeneath(int dirFd, const char* path, std::string* leaf) {
  std::vector<std::string_view> parts;
  if (!Components(path, &parts)) return Fail("Open parent beneath", path);
  if (parts.empty()) {
    errno = EINVAL;
    return Fail("Open parent beneath", path);
  }
  std::string parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent.append(parts[i]);
  }
  // Readable, not O_PATH, so the caller can fsync the folder after renaming into it.
  int fd = OpenBeneath(dirFd, parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0 && leaf) leaf->assign(parts.back());
  return fd;
}

bool CreateDirectoriesBeneath(int dirFd, const char* path, unsigned mode) {
  std::vector<std::string_view> parts;
  if (!Components(path, &parts)) return Fail("Create folders beneath", path) >= 0;
  int current = dirFd;
  for (std::string_view name : parts) {
    std::string part(name);
    if (mkdirat(current, part.c_str(), mode) != 0 && errno != EEXIST) {
      if (current != dirFd) close(current);
      return Fail("Create folders beneath", path) >= 0;
    }
    int next = StepInto(current, name);
    const int err = errno;
    if (current != dirFd) close(current);
    if (next < 0) {
      errno = err;
      return Fail("Create folders beneath", path) >= 0;
    }
    current = next;
  }
  if (current != dirFd) close(current);
  return true;
}

}  // namespace Corvanta::File
