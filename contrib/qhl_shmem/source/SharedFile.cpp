#include "qhl_shmem/SharedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file/OpenBeneath.h"

namespace qhl {
namespace {

// The folder part of a path and its last component.
void Split(const char* path, std::string* folder, std::string* name) {
  const std::string whole(path);
  const size_t slash = whole.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  *name = slash == std::string::npos ? whole : whole.substr(slash + 1);
}

bool GrantsGroupWrite(const struct stat& folder) { return (folder.st_mode & S_IWGRP) != 0; }

bool TrustedOwner(const struct stat& file, const struct stat& folder) {
  if (file.st_uid == ::geteuid() || file.st_uid == folder.st_uid) return true;
  return GrantsGroupWrite(folder) && file.st_gid == folder.st_gid;
}

// 0 when the file's mode is as it should be or was made so, else the errno.
int SettleMode(int fd, const struct stat& file, const struct stat& folder, FileReaders readers) {
  const mode_t wanted = SharedFileMode(folder, readers);
  const mode_t mode = file.st_mode & 07777;
  // What others may do beyond the mode: for a file of the users only,
  // anything; for others, writing.
  const mode_t excess = mode & ~wanted & (readers == FileReaders::kUsersOnly ? 0077 : 0022);
  // The umask takes nothing from a folder's group that shares.
  const mode_t missing = wanted & (S_IRGRP | S_IWGRP) & ~mode;
  if (excess == 0 && missing == 0) return 0;
  // Only the file's owner (or root) may change it; a member of a shared
  // folder's group leaves a file of another member that lacks group write to
  // its owner, but never uses one that is open to more than its users.
  if (::fchmod(fd, (mode & ~excess) | missing) == 0 || excess == 0) return 0;
  return EPERM;
}

}  // namespace

mode_t SharedFileMode(const struct stat& folder, FileReaders readers) {
  const bool group = GrantsGroupWrite(folder);
  if (readers == FileReaders::kUsersOnly) return group ? 0660 : 0600;
  return group ? 0664 : 0644;
}

int OpenSharedFile(const char* path, int flags, FileReaders readers) {
  std::string folderPath, name;
  Split(path, &folderPath, &name);
  const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  struct stat folderInfo;
  if (::fstat(folder, &folderInfo) != 0) {
    const int error = errno;
    ::close(folder);
    errno = error;
    return -1;
  }
  // Without waiting: a pipe planted at the name must not block the open.
  const int fd = Corvanta::File::OpenBeneath(folder, name.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK,
                                             SharedFileMode(folderInfo, readers));
  const int openError = errno;
  ::close(folder);
  if (fd < 0) {
    errno = openError;
    return -1;
  }
  struct stat info;
  int error = ::fstat(fd, &info) == 0 ? 0 : errno;
  // Anyone may have written what a file everyone may write holds.
  if (error == 0 && (!S_ISREG(info.st_mode) || !TrustedOwner(info, folderInfo) || (info.st_mode & S_IWOTH) != 0))
    error = EPERM;
  if (error == 0) error = SettleMode(fd, info, folderInfo, readers);
  if (error == 0 && (flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) error = errno;
  if (error == 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool MakeSharedFolder(const char* path) {
  std::string parentPath, name;
  Split(path, &parentPath, &name);
  struct stat parent;
  const bool group = ::stat(parentPath.c_str(), &parent) == 0 && GrantsGroupWrite(parent);
  if (::mkdir(path, group ? 0775 : 0755) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The umask may have taken from what the group may do; the set-group-id
  // bit that the folder took from its parent stays.
  const mode_t groupBits = S_IRWXG;
  if (group && (st.st_mode & groupBits) != groupBits && st.st_uid == ::geteuid())
    ::chmod(path, (st.st_mode & 07777) | groupBits);
  return true;
}

}  // namespace qhl
