#include "qhl_shmem/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace qhl {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int FileDescriptor::Close() {
  if (fd_ < 0) return 0;
  int fd = fd_;
  fd_ = -1;
  // Never retried: after EINTR the descriptor is already gone on Linux.
  return ::close(fd) == 0 ? 0 : errno;
}

void FileDescriptor::Reset(int fd) {
  Close();
  fd_ = fd;
}

int FileDescriptor::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace qhl
