/*
 * Opens, renames, removes and stats entries below one folder, each named by its full path. An
 * operation first checks the path text with Contains and fails with EXDEV when it lies elsewhere;
 * it then opens the folder and works from that descriptor with the part after the folder's slash.
 * Renames and removals act on a parent descriptor plus a last name. Failures come back as false or
 * -1, with the reason in errno.
 */
#include "kavo/BeneathFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file/OpenBeneath.h"
#include "kavo/DirectoryTree.h"

namespace kavo {
namespace {

// Holds the descriptor for one scope; get() is negative when the open failed. Copying is deleted
// because two owners would close the same number twice.
class FolderFd {
 public:
  explicit FolderFd(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs `act` (parent descriptor, name) on the entry `relative` of `folder`, its parent reached
// without a link on the way; errno is the act's.
template <typename Act>
bool InParent(const std::string& folder, const char* relative, Act act) {
  FolderFd top(folder);
  if (top.get() < 0) return false;
  std::string name;
  const int parent = Corvanta::File::OpenParentBeneath(top.get(), relative, &name);
  if (parent < 0) return false;
  const bool ok = act(parent, name.c_str());
  // close() may set errno itself, so the act's value is kept across it.
  const int err = errno;
  ::close(parent);
  errno = err;
  return ok;
}

}  // namespace

// Compares text only and wants at least one character after the slash. With folder_ "/data",
// "/data/x" passes, while "/data", "/data/" and "/database" do not.
bool BeneathFolder::Contains(const std::string& path) const {
  return path.size() > folder_.size() + 1 && path.compare(0, folder_.size(), folder_) == 0 &&
         path[folder_.size()] == '/';
}

int BeneathFolder::Open(const std::string& path, int flags, unsigned mode) const {
  if (!Contains(path)) {
    errno = EXDEV;
    return -1;
  }
  FolderFd folder(folder_);
  if (folder.get() < 0) return -1;
  return Corvanta::File::OpenBeneath(folder.get(), path.c_str() + folder_.size() + 1, flags, mode);
}

bool BeneathFolder::Rename(const std::string& from, const std::string& to) const {
  if (!Contains(from) || !Contains(to)) {
    errno = EXDEV;
    return false;
  }
  FolderFd folder(folder_);
  if (folder.get() < 0) return false;
  std::string fromName, toName;
  const int fromParent = Corvanta::File::OpenParentBeneath(folder.get(), from.c_str() + folder_.size() + 1, &fromName);
  if (fromParent < 0) return false;
  const int toParent = Corvanta::File::OpenParentBeneath(folder.get(), to.c_str() + folder_.size() + 1, &toName);
  // When the target's parent could not be opened, renameat is skipped and errno still tells why
  // that open failed.
  bool ok = toParent >= 0 && ::renameat(fromParent, fromName.c_str(), toParent, toName.c_str()) == 0;
  const int err = errno;
  ::close(fromParent);
  if (toParent >= 0) ::close(toParent);
  errno = err;
  return ok;
}

bool BeneathFolder::Remove(const std::string& path) const {
  if (!Contains(path)) {
    errno = EXDEV;
    return false;
  }
  return InParent(folder_, path.c_str() + folder_.size() + 1,
                  [](int parent, const char* name) { return ::unlinkat(parent, name, 0) == 0; });
}

bool BeneathFolder::RemoveFolder(const std::string& path, bool recursive) const {
  if (!Contains(path)) {
    errno = EXDEV;
    return false;
  }
  return InParent(folder_, path.c_str() + folder_.size() + 1, [recursive](int parent, const char* name) {
    return recursive ? RemoveDirectoryTreeAt(parent, name) : ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
  });
}

int BeneathFolder::Lstat(const std::string& path, struct stat* st) const {
  if (!Contains(path)) {
    errno = EXDEV;
    return -1;
  }
  FolderFd folder(folder_);
  if (folder.get() < 0) return -1;
  // The last slash splits parent from name. With folder_ "/data", "/data/a/b" has it at 7, so the
  // parent "a" is opened; "/data/b" has it at 5, the folder's own length, and the folder's
  // descriptor serves as parent.
  const size_t slash = path.rfind('/');
  int parent = folder.get();
  // O_PATH: a folder the caller may only search is looked into like a readable one.
  if (slash > folder_.size())
    parent = Corvanta::File::OpenBeneath(
        folder.get(), path.substr(folder_.size() + 1, slash - folder_.size() - 1).c_str(), O_PATH | O_DIRECTORY);
  if (parent < 0) return -1;
  const int r = ::fstatat(parent, path.c_str() + slash + 1, st, AT_SYMLINK_NOFOLLOW);
  const int err = errno;
  // The folder's own descriptor is closed by FolderFd, so only a separately opened parent is
  // closed here.
  if (parent != folder.get()) ::close(parent);
  errno = err;
  return r;
}

}  // namespace kavo
