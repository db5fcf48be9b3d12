/*
 * Chooses a file's permission bits from its first four bytes and applies them. Reading, type check
 * and mode change share one descriptor, so they concern the same file even if the path is renamed
 * meanwhile.
 */
#include "kavo/game/containerless/InstalledFileMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavo {

mode_t InstalledFileMode(const unsigned char* head, size_t length) {
  static const unsigned char kElf[] = {0x7f, 'E', 'L', 'F'};
  const bool elf = length >= sizeof kElf && std::memcmp(head, kElf, sizeof kElf) == 0;
  const bool script = length >= 2 && head[0] == '#' && head[1] == '!';
  return elf || script ? 0755 : 0644;
}

bool SetInstalledFileMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char head[4];
  ssize_t got;
  do {
    // An empty file yields 0 bytes, which is no error and leads to 0644; a short read simply fails
    // the length tests in InstalledFileMode.
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  struct stat st;
  const mode_t mode = got >= 0 ? InstalledFileMode(head, static_cast<size_t>(got)) : 0;
  // Left alone when right already: a change would dirty a file that was just made durable.
  const bool ok = got >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
  ::close(fd);
  return ok;
}

}  // namespace kavo
