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

}  // namespace

mode_t SharedFileMode(const struct stat& folder) { return 0644 | (GrantsGroupWrite(folder) ? S_IWGRP : 0); }

int OpenSharedFile(const char* path, int flags) {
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
  const int fd =
      Corvanta::File::OpenBeneath(folder, name.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK, SharedFileMode(folderInfo));
  const int openError = errno;
  ::close(folder);
  if (fd < 0) {
    errno = openError;
    return -1;
  }
  struct stat info;
  int error = 0;
  if (::fstat(fd, &info) != 0)
    error = errno;
  else if (!S_ISREG(info.st_mode) || !TrustedOwner(info, folderInfo))
    error = EPERM;
  else if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0)
    error = errno;
  else if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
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
  const mode_t mode = ::stat(parentPath.c_str(), &parent) == 0 && GrantsGroupWrite(parent) ? 0775 : 0755;
  if (::mkdir(path, mode) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qhl
