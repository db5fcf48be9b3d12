/*
 * Reads and changes the immutable flag of an open file through the file system's flag ioctls.
 */
#include "platform/fsflags/FileFlags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace platform::fsflags {

bool IsImmutable(int fd, bool* immutable) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  *immutable = (flags & FS_IMMUTABLE_FL) != 0;
  return true;
}

bool SetImmutable(int fd, bool immutable) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  int wanted = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // The other flags are written back unchanged. When nothing would change, the write is skipped
  // and needs no privilege.
  return wanted == flags || ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
}

}  // namespace platform::fsflags
