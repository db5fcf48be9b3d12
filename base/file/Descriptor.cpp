/*
 * Repeats write until all bytes are taken, retrying after EINTR; a zero size succeeds without any
 * system call, whatever the descriptor.
 */
#include "base/file/Descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace Corvanta::Fd {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Corvanta::Fd
