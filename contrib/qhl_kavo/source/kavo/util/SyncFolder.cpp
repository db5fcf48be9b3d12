/*
 * Flushes a folder's own entries to disk with fsync, given the folder or a path inside it.
 */
#include "kavo/SyncFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavo {

bool SyncFolder(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot flush a folder
  ::close(fd);
  return ok;
}

// "a" syncs ".", "/a" syncs "/" and "d/a" syncs "d".
bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return SyncFolder(folder.c_str());
}

}  // namespace kavo
