/*
 * Thin wrappers over POSIX calls and the environment.
 */
#include "base/log/crv/FileIo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace crv {

const char* GetTempDirectory() {
  const char* tmp = getenv("TMP");
  return tmp != nullptr ? tmp : "/tmp";
}

int FullFsync(int fd) { return fsync(fd); }

ssize_t ReadRetry(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    // A short count, or 0 at end of file, returns at once; on a non-blocking descriptor EAGAIN
    // makes this spin without sleeping.
    if (n >= 0 || errno != EAGAIN) return n < 0 ? -1 : n;
  }
}

ssize_t WriteRetry(int fd, const void* data, size_t size) {
  for (;;) {
    ssize_t n = write(fd, data, size);
    if (n >= 0 || errno != EAGAIN) return n < 0 ? -1 : n;
  }
}

}  // namespace crv
