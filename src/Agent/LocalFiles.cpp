/*
 * Checks local files, folders and processes by asking the system about owners, modes and /proc
 * entries. Failed lookups give false or an empty string, so callers cannot tell a missing item
 * from a refused one.
 */
#include "src/Agent/LocalFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "src/Agent/SocketOwner.h"

namespace Agent {
namespace {

// Largest file taken: these hold a line or two.
constexpr off_t kMaxFileBytes = 64 * 1024;

}  // namespace

bool ReadTrustedFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // Asked of the open descriptor, so the answers hold for the very file that is read even if the
  // path is replaced meanwhile.
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxFileBytes;
  if (trusted) {
    text->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
    // A read error also gives false, and text may then hold part of the file. When the checks
    // above fail, text is untouched.
    trusted = n == 0;
  }
  ::close(fd);
  return trusted;
}

bool IsTrustedFolder(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return false;
  const std::string full = real;
  std::vector<std::string> chain = {"/"};
  // Collects every folder on the way: /opt/app gives /, /opt and /opt/app.
  for (size_t at = full.find('/', 1);; at = full.find('/', at + 1)) {
    chain.push_back(full.substr(0, at));
    if (at == std::string::npos) break;
  }
  // From the root down: a folder others may write is harmless while a
  // folder above it lets no one else through.
  bool reachable = true;
  for (const std::string& folder : chain) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Ownership counts for each folder, even below one that others cannot enter.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    // The sticky bit excuses a writable folder, since there others cannot rename or remove entries
    // they do not own.
    if (reachable && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if ((st.st_mode & (S_IXGRP | S_IXOTH)) == 0) reachable = false;
  }
  return true;
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool ListenerBelongsTo(int port, int pid) {
  if (port <= 0 || pid <= 0) return false;
  unsigned long inode = ListenerInode(port);
  if (inode == 0) return false;
  // Linux shows an open socket under /proc as a link such as socket:[4321], so equal text means
  // the process holds that listener.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlinkat adds no terminator. A target cut at 63 characters cannot match, as the wanted
    // text is shorter.
    target[n] = '\0';
    if (wanted == target) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string ExecutableOf(int pid) {
  if (pid <= 0) return {};
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  // Linux adds this ending once the running file has been removed, and the path then no longer
  // leads to it.
  const std::string gone = " (deleted)";
  if (path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0) return {};
  return path;
}

}  // namespace Agent
