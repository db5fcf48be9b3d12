#include "base/system/Permissions.h"

#include "base/file/File.h"
#include "platform/folders/SpecialFolders.h"
#include "platform/fsflags/FileFlags.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Corvanta::System {
namespace {

constexpr int kWalkDepth = 10;
constexpr const char kSkippedName[] = ".DS_Store";

// An O_PATH descriptor names the inode itself; its /proc/self/fd link lets
// chmod and a real open reach exactly that inode, never a path looked up again.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool Immutable(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool immutable = false;
  bool known = platform::fsflags::IsImmutable(fd, &immutable);
  close(fd);
  return known && immutable;
}

bool OwnerAccess(const struct stat& st, const char* path, unsigned flags) {
  // The owner's bits speak for this process only when it owns the entry (root is judged by them too): a folder
  // of another user with its owner's write bit set is not writable here.
  const uid_t self = geteuid();
  if (self != 0 && st.st_uid != self) {
    int mode = 0;
    if (flags & kAccessRead) mode |= R_OK;
    if (flags & kAccessWrite) mode |= W_OK;
    if (flags & kAccessSearch) mode |= X_OK;
    if (faccessat(AT_FDCWD, path, mode ? mode : F_OK, AT_EACCESS) != 0) return false;
    return !(flags & kAccessWrite) || !Immutable(path);
  }
  if ((flags & kAccessRead) && !(st.st_mode & S_IRUSR)) return false;
  if ((flags & kAccessWrite) && (!(st.st_mode & S_IWUSR) || Immutable(path))) return false;
  if ((flags & kAccessSearch) && !(st.st_mode & S_IXUSR)) return false;
  return true;
}

bool AllAccess(const struct stat& st, const char* path, unsigned flags) {
  if ((flags & kAccessRead) && (st.st_mode & 0444) != 0444) return false;
  if ((flags & kAccessWrite) && ((st.st_mode & 0222) != 0222 || Immutable(path))) return false;
  if ((flags & kAccessSearch) && (st.st_mode & 0111) != 0111) return false;
  return true;
}

bool ClearImmutableAt(const std::string& fdPath) {
  int fd = open(fdPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool immutable = false;
  bool ok = !platform::fsflags::IsImmutable(fd, &immutable) || !immutable || platform::fsflags::SetImmutable(fd, false);
  close(fd);
  return ok;
}

// Repairs the inode behind an O_PATH descriptor.
bool RepairFd(int fd, unsigned mode, unsigned flags) {
  std::string p = FdPath(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (AllAccess(st, p.c_str(), flags)) return true;
  if (!ClearImmutableAt(p) || chmod(p.c_str(), mode) != 0) return false;
  return stat(p.c_str(), &st) == 0 && AllAccess(st, p.c_str(), flags);
}

bool Walk(int dirFd, int depth, unsigned mode, unsigned flags) {
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  bool ok = true;
  while (dirent* de = readdir(dir)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    if (!std::strcmp(de->d_name, kSkippedName)) continue;
    int fd = openat(dirFd, de->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      ok = false;
    } else if (S_ISLNK(st.st_mode)) {
      // A link is not ours to repair, nor a way out of the tree.
    } else {
      if (!RepairFd(fd, mode, flags)) ok = false;
      if (S_ISDIR(st.st_mode) && depth > 0) {
        int sub = openat(dirFd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 || !Walk(sub, depth - 1, mode, flags)) ok = false;
        if (sub >= 0) close(sub);
      }
    }
    close(fd);
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool CheckPathAccess(const char* path, unsigned flags) {
  struct stat st;
  return path && stat(path, &st) == 0 && OwnerAccess(st, path, flags);
}

bool CheckPathAccessForAll(const char* path, unsigned flags) {
  struct stat st;
  return path && stat(path, &st) == 0 && AllAccess(st, path, flags);
}

bool ClearImmutableFlags(const char* path) {
  if (!path) return false;
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ClearImmutableAt(FdPath(fd));
  close(fd);
  return ok;
}

bool RepairPathAccess(const char* path, unsigned mode, unsigned flags) {
  if (!path) return false;
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = RepairFd(fd, mode, flags);
  close(fd);
  return ok;
}

bool MakeWritableRecursive(const char* path, bool directory) {
  const unsigned mode = directory ? 0777 : 0666;
  const unsigned flags = directory ? (kAccessRead | kAccessWrite | kAccessSearch) : (kAccessRead | kAccessWrite);
  if (!path) return false;
  bool ok = RepairPathAccess(path, mode, flags);
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    if (!Walk(dir, kWalkDepth, mode, flags)) ok = false;
    close(dir);
  }
  return ok;
}

bool RepairOwnerAccess(int fd) {
  const std::string p = FdPath(fd);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // Only the owner's missing bits are added: what others may do, and the
  // special bits, are not the repair's to take or give.
  const mode_t needed = S_ISDIR(st.st_mode) ? 0700 : 0600;
  const mode_t target = (st.st_mode & 07777) | needed;
  // The mode first: reading the flags opens the file, which its owner may
  // not do before the repair. An immutable file refuses the mode until its
  // flag is cleared, so that case sets it again afterwards.
  bool modeSet = (st.st_mode & 07777) == target || chmod(p.c_str(), target) == 0;
  const bool flagsClear = ClearImmutableAt(p);
  if (flagsClear && !modeSet) modeSet = chmod(p.c_str(), target) == 0;
  return flagsClear && modeSet;
}

bool RepairOwnerAccess(const char* path) {
  if (!path) return false;
  int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = RepairOwnerAccess(fd);
  close(fd);
  return ok;
}

std::string GetSharedMakerFolder() {
  // The shared data folder is the machine-wide place every user's copy agrees on; it is a setting.
  std::string shared = platform::folders::Ensure(platform::folders::Folder::kSharedData);
  if (shared.empty()) return {};
  char buffer[1025];
  std::snprintf(buffer, sizeof buffer, "%s/Corvanta", shared.c_str());
  return buffer;
}

std::string GetPreferencesFolder() {
  return platform::folders::Ensure(platform::folders::Folder::kPreferences).substr(0, 1024);
}

std::string GetMakerFolder(bool usePreferences) {
  return usePreferences ? GetPreferencesFolder() : GetSharedMakerFolder();
}

bool RepairMakerFolder(bool usePreferences) {
  std::string folder = GetMakerFolder(usePreferences);
  if (folder.empty()) return false;
  struct stat st;
  if (lstat(folder.c_str(), &st) == 0) return MakeWritableRecursive(folder.c_str(), true);
  return File::CreateDirectory(folder.c_str(), true, true);
}

bool IsMakerFolderReadable(bool usePreferences) {
  std::string folder = GetMakerFolder(usePreferences);
  struct stat st;
  return !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRUSR);
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace Corvanta::System
