/*
 * Lists a folder through a callback and makes folders, with their parents on request. The listing
 * sorts each entry into folder, file or skipped, and the request decides whether links are
 * followed or reported as files. Folders are made one prefix at a time from the top, and when root
 * acts for an invoking user, a new folder is handed to that user.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/file/DirectoryOwner.h"
#include "base/file/ErrorCodes.h"
#include "base/file/File.h"
#include "base/file/internal/PathBuffer.h"
#include "base/file/internal/PosixSupport.h"

namespace Corvanta::File::internal {
namespace {

constexpr size_t kMaxPrefix = kMaxFolderPath;

// Entry kinds a listing cares about.
enum class Kind { Directory, File, Skip, Failed };

// d_type usually settles the kind without a further system call; DT_UNKNOWN, which some file
// systems return, needs fstatat. Sockets, pipes and devices are skipped, while Failed makes the
// caller end the listing.
Kind Classify(DIR* dir, const PathBuffer& directory, const struct dirent* entry, bool noFollow) {
  switch (entry->d_type) {
    case DT_DIR:
      return Kind::Directory;
    case DT_REG:
      return Kind::File;
    case DT_LNK: {
      // Reported as a plain entry, so a caller that descends into folders does not go through the
      // link.
      if (noFollow) return Kind::File;
      PathBuffer joined(directory.c_str(), directory.size());
      joined.Append("/");
      joined.Append(entry->d_name);
      char* resolved = realpath(joined.c_str(), nullptr);
      // A link that leads nowhere or in a circle is left out of the listing without failing it.
      if (resolved == nullptr) return Kind::Skip;
      int32_t type = GetPathType(resolved);
      std::free(resolved);
      return type == PATH_DIRECTORY ? Kind::Directory : type == PATH_FILE ? Kind::File : Kind::Skip;
    }
    case DT_UNKNOWN: {
      struct stat st;
      // Without following, the entry is judged as itself so that a link
      // inside the tree never leads the walk out of it.
      int flags = noFollow ? AT_SYMLINK_NOFOLLOW : 0;
      if (fstatat(dirfd(dir), entry->d_name, &st, flags) != 0) {
        // Saved first, because building the path for the report may change errno.
        int err = errno;
        PathBuffer joined(directory.c_str(), directory.size());
        joined.Append("/");
        joined.Append(entry->d_name);
        SetErrno(err, ERROR_SYSTEM_BASE + err);
        Report(ERROR_SYSTEM_BASE + err, "Posix ProcessDirFast (%d) - %s", err, joined.c_str());
        return Kind::Failed;
      }
      if (S_ISDIR(st.st_mode)) return Kind::Directory;
      if (S_ISREG(st.st_mode) || (noFollow && S_ISLNK(st.st_mode))) return Kind::File;
      return Kind::Skip;
    }
    default:
      return Kind::Skip;
  }
}

DIR* OpenDirectory(const char* path, bool noFollow) {
  if (!noFollow) return opendir(path);
  // A trailing separator makes the system follow a final link despite
  // O_NOFOLLOW, so the name is opened without it.
  PathBuffer bare(path);
  while (bare.size() > 1 && bare.c_str()[bare.size() - 1] == '/') bare.Truncate(bare.size() - 1);
  int fd = open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // On success the stream owns fd and closedir closes it. On failure fd is still ours to close,
  // and errno is kept because the caller reports it.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return dir;
}

// Makes one directory. Ownership goes to the invoking user through the parent
// descriptor, so the name is never looked up again after mkdir made it.
bool MakeOneDirectory(const char* path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder; anything else at the
  // name is a failure.
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);

  // Splits the path into parent and name: "/a/b/" gives "/a" and "b", "/b" gives "/" and "b", and
  // a bare "b" gives "." and "b". Trailing separators go first, as the name would otherwise be
  // empty.
  PathBuffer parent(path);
  while (parent.size() > 1 && parent.c_str()[parent.size() - 1] == '/') parent.Truncate(parent.size() - 1);
  const char* slash = std::strrchr(parent.c_str(), '/');
  // Taken before parent is cut, since slash points into parent's buffer.
  PathBuffer name(slash ? slash + 1 : parent.c_str());
  if (slash == nullptr)
    parent.Truncate(0), parent.Append(".");
  else if (slash == parent.c_str())
    parent.Truncate(1);
  else
    parent.Truncate(static_cast<size_t>(slash - parent.c_str()));

  int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return false;
  // The umask still applies to 0777 unless the caller cleared it.
  bool made = mkdirat(parentFd, name.c_str(), 0777) == 0;
  uid_t owner;
  if (made && IsRoot() && GetInvokingUser(&owner)) {
    // Through a descriptor of the new folder: what someone may have put in
    // its place meanwhile (a link, another of root's entries) is not handed over.
    const int madeFd = openat(parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    // Only a folder owned by root is handed over. The empty name with AT_EMPTY_PATH acts on the
    // descriptor itself, and a group of -1 leaves the group as it is. The outcome does not change
    // the return value.
    if (madeFd >= 0 && fstat(madeFd, &info) == 0 && info.st_uid == 0)
      fchownat(madeFd, "", owner, static_cast<gid_t>(-1), AT_EMPTY_PATH);
    if (madeFd >= 0) close(madeFd);
  }
  close(parentFd);
  return made;
}

// For "/a/b/c" this makes "/", "/a/", "/a/b/" and then the full path; prefixes that are folders
// already pass. The length check leaves room for the terminator, as i + 1 is at most length and so
// below kMaxPrefix.
bool MakeDirectories(const char* path, bool parents) {
  if (!parents) return MakeOneDirectory(path);
  const size_t length = std::strlen(path);
  if (length == 0) return true;
  if (length >= kMaxPrefix) {
    SetCode(ERROR_INVALID);
    return false;
  }
  char prefix[kMaxPrefix];
  for (size_t i = 0; i < length; ++i) {
    if (path[i] != '/') continue;
    std::memcpy(prefix, path, i + 1);
    prefix[i + 1] = '\0';
    if (!MakeOneDirectory(prefix)) {
      SetCode(ERROR_INVALID);
      return false;
    }
  }
  // Makes the last component. If the path ends in '/', the loop has already made it and this call
  // just finds it there.
  if (!MakeOneDirectory(path)) {
    SetCode(ERROR_INVALID);
    return false;
  }
  return true;
}

}  // namespace

// A nonzero request.mode means links are not followed. A callback that returns false stops the
// listing and makes the whole call return false; without a callback the entries are only
// classified.
bool PosixProcessDirectory(Layer*, Request& request) {
  if (request.path == nullptr) {
    SetCode(ERROR_INVALID);
    return false;
  }
  const bool noFollow = request.mode != 0;
  PathBuffer directory(request.path);
  DIR* dir = OpenDirectory(directory.c_str(), noFollow);
  if (dir == nullptr) {
    int err = errno;
    SetErrno(err, ERROR_SYSTEM_BASE + err);
    Report(ERROR_SYSTEM_BASE + err, "Posix ProcessDirFast (%d) - %s", err, directory.c_str());
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    Kind kind = Classify(dir, directory, entry, noFollow);
    if (kind == Kind::Failed) {
      ok = false;
      break;
    }
    if (kind == Kind::Skip) continue;
    // The name points into the entry from readdir, which the next readdir may overwrite, so a
    // callback that keeps it must copy it.
    DirectoryEntry record{directory.c_str(), name, request.userData, kind == Kind::Directory ? uint8_t{1} : uint8_t{0}};
    if (request.callback && !request.callback(&record)) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

bool PosixCreateDirectory(Layer*, Request& request) {
  mode_t previousMask = 0;
  // The mask belongs to the whole process, so other threads creating files meanwhile are affected.
  // The branches below set ok instead of returning, so that the old mask is put back on failure
  // too.
  if (request.clearMask) previousMask = umask(0);
  bool ok;
  if (request.path == nullptr) {
    SetCode(ERROR_INVALID);
    ok = false;
  } else {
    PathBuffer path(request.path);
    ok = MakeDirectories(path.c_str(), request.parents != 0);
  }
  if (request.clearMask) umask(previousMask);
  return ok;
}

}  // namespace Corvanta::File::internal
