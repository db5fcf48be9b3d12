/*
 * Builds a chain of nested folders by working relative to the descriptor of the current one, so no
 * call needs the whole path. The path's length is added up along the way, and a failed step throws
 * with its level and the errno text.
 */
#include "kavo/testsupport/DeepTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavo::test {
namespace {

[[noreturn]] void Fail(const char* what, int level) {
  throw std::runtime_error(std::string("deep tree: ") + what + " at level " + std::to_string(level) + ": " +
                           std::strerror(errno));
}

}  // namespace

size_t MakeDeepTree(const std::string& top, int depth, size_t nameLength, const std::string& outside) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open", 0);
  size_t length = top.size();
  for (int level = 1; level <= depth; ++level) {
    // Level 1 is named with 'b', level 25 with 'z' and level 26 with 'a'.
    const std::string name(nameLength, static_cast<char>('a' + level % 26));
    if (::mkdirat(fd, name.c_str(), 0777) != 0) Fail("mkdirat", level);
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (sub < 0) Fail("openat", level);
    fd = sub;
    length += 1 + name.size();
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0 || ::write(file, "f", 1) != 1) Fail("write", level);
    ::close(file);
  }
  if (::symlinkat(outside.c_str(), fd, "out") != 0 || ::symlinkat((outside + "/keep").c_str(), fd, "keep") != 0)
    Fail("symlinkat", depth);
  ::close(fd);
  // The 5 is for "/file": with top "/t", depth 2 and nameLength 3 the result is 2 + 4 + 4 + 5 =
  // 15.
  return length + 5;
}

}  // namespace kavo::test
