/*
 * Serves the files below a root folder through relative paths, and walks the entries of one
 * folder. MapPath checks a path and joins it to the root in a stack buffer, and the system call
 * then works on that native text; failed calls are translated to Error codes. A subtree is a new
 * tree rooted at the mapped path, while a listing hands an open directory to an iterator. The
 * iterator keeps its current entry, end mark and error under one mutex, and a stored error ends
 * the walk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/File.h"
#include "kavo/SystemError.h"

namespace kavo {
namespace {

constexpr const char* kFileChannel = "File";
constexpr const char* kTreeChannel = "FileTree";

// One error line for a failed call on a path: the path, the system's text and
// the error number, in that order, as the formats below expect.
void LogPathError(const char* channel, const char* format, const char* path, int err,
                  crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, channel, format, where)
      .AddString(path)
      .AddString(std::strerror(err))
      .AddInt(err)
      .Emit();
}

// Flags are added to those already in info, so a caller who wants only these two must pass a fresh
// FileInfo.
void FillInfo(FileInfo& info, const struct stat& st) {
  info.flags |= FI_TIME_VALID | FI_SIZE_VALID;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.modificationTime = static_cast<uint64_t>(st.st_mtime) * 1000000u;
  info.size = static_cast<uint64_t>(st.st_size);
}

// "." and ".." would let a path climb out of the root.
bool HasDotComponent(const Path& path) {
  for (uint32_t i = 0; i < path.ComponentCount(); ++i) {
    uint32_t n = path.GetComponentLength(i);
    const char* b = path.ComponentBytes(i);
    // Only a whole component is refused; names such as "..." or ".config" pass.
    if ((n == 1 && b[0] == '.') || (n == 2 && b[0] == '.' && b[1] == '.')) return true;
  }
  return false;
}

}  // namespace

// A null root becomes an empty one, which leaves mapped paths relative to the process's working
// directory.
FileTree::FileTree(const char* root, bool readOnly) : root_(root ? root : ""), readOnly_(readOnly) {}

FileTree::FileTree(std::string root, bool readOnly) : root_(std::move(root)), readOnly_(readOnly) {}

Error FileTree::Create(Corvanta::Lock::RefPtr<IFileTree>& out, const FileTreeOptions& options) {
  if (!options.root) {
    CRV_LOG(crv::log::LEVEL_ERROR, kTreeChannel, "no base path specified for new FileTree instance").Emit();
    return E_INVALID_ARGUMENT;
  }
  out = Corvanta::Lock::RefPtr<IFileTree>(new FileTree(options.root, options.readOnly));
  return E_SUCCESS;
}

// The buffer must hold kMaxNativePath + 1 bytes. Nothing is written to it when the result is
// false.
bool FileTree::MapPath(const Path& path, char* native) const {
  if (!path.IsValid() || HasDotComponent(path)) return false;
  // With no buffer, Format serves only to measure the text.
  uint32_t textLength = path.Format(nullptr, 0);
  // Counts root, one separator and text, and leaves a byte for the terminator: "/data" with a
  // 7-character path needs 5 + 1 + 7 = 13 characters. The separator is counted even when the root
  // already ends in one.
  if (root_.size() + 1 + textLength >= kMaxNativePath + 1) {
    CRV_LOG(crv::log::LEVEL_ERROR, kFileChannel, "path too long on Open()").Emit();
    return false;
  }
  std::memcpy(native, root_.data(), root_.size());
  size_t n = root_.size();
  // The empty path names the root itself, so no separator is added.
  if (path.IsEmpty()) {
    native[n] = '\0';
    return true;
  }
  // An empty root gets no slash, which would make the path absolute, and a root such as "/" does
  // not get a second one.
  if (n > 0 && native[n - 1] != '/') native[n++] = '/';
  path.Format(native + n, kMaxNativePath + 1 - n);
  return true;
}

Error FileTree::OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) {
  char native[kMaxNativePath + 1];
  if (!MapPath(path, native)) return E_INVALID_ARGUMENT;
  return File::Open(out, native, path, mode);
}

Error FileTree::OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) {
  if (!text) return E_INVALID_ARGUMENT;
  if (!root_.empty()) return OpenFile(out, Path(text), mode);
  // A tree without a root takes names as native paths.
  return File::Open(out, text, Path(text), mode);
}

Error FileTree::OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) {
  char native[kMaxNativePath + 1];
  // At least one of the read and write bits is required, and this is settled before anything is
  // created.
  if (!MapPath(path, native) || !(flags & (SUBTREE_READ | SUBTREE_WRITE))) return E_INVALID_ARGUMENT;
  if (flags & SUBTREE_CREATE) {
    if (readOnly_) {
      crv::log::Record r(crv::log::LEVEL_ERROR, kTreeChannel, __FILE__, __LINE__,
                         "failed attempt to create a subdirectory '%s' in a read-only file tree '%s'");
      AddPathToLog(r, path).AddString(root_.c_str()).Emit();
      return E_ACCESS_DENIED;
    }
    if (::mkdir(native, 0777) != 0) {
      int err = errno;
      // mkdir also reports EEXIST when a plain file has the name. Without SUBTREE_EXCLUSIVE that
      // is let through here, and the directory check below decides.
      if (err == EEXIST) {
        if (flags & SUBTREE_EXCLUSIVE) {
          crv::log::Record r(crv::log::LEVEL_ERROR, kTreeChannel, __FILE__, __LINE__,
                             "exclusive creation of directory '%s' failed for file tree '%s'");
          AddPathToLog(r, path).AddString(root_.c_str()).Emit();
          return E_EXISTS;
        }
      } else {
        crv::log::Record r(crv::log::LEVEL_ERROR, kTreeChannel, __FILE__, __LINE__,
                           "failed to create subdirectory '%s' of file tree '%s': %s [errno %d]");
        AddPathToLog(r, path).AddString(root_.c_str()).AddString(std::strerror(err)).AddInt(err).Emit();
        return MapSystemError(SystemCall::kMakeDirectory, err);
      }
    }
  }
  FileInfo info;
  // This goes through stat, so a link to a directory is accepted as a directory.
  Error e = GetInfo(info, path);
  if (e != E_SUCCESS) return e;
  if (!info.isDirectory) {
    crv::log::Record r(crv::log::LEVEL_ERROR, kTreeChannel, __FILE__, __LINE__,
                       "subpath '%s' of file tree '%s' is not a directory");
    AddPathToLog(r, path).AddString(root_.c_str()).Emit();
    return E_NOT_DIRECTORY;
  }
  // The mapped path becomes the new root: with root "/data" and path "a", opening "b" in the
  // subtree reaches "/data/a/b".
  out = Corvanta::Lock::RefPtr<IFileTree>(new FileTree(native, !(flags & SUBTREE_WRITE)));
  return E_SUCCESS;
}

Error FileTree::List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t) {
  char native[kMaxNativePath + 1];
  if (!MapPath(path, native)) return E_INVALID_ARGUMENT;
  DIR* dir = ::opendir(native);
  if (!dir) {
    int err = errno;
    LogPathError(kFileChannel, "error listing directory '%s': %s [errno %d]", native, err);
    return MapSystemError(SystemCall::kOpenDirectory, err);
  }
  // The iterator takes over dir and closes it in its destructor. Its reference to this tree keeps
  // the tree alive while the listing is in use.
  out = Corvanta::Lock::RefPtr<IFileIterator>(new FileIterator(Corvanta::Lock::RefPtr<IFileTree>(this), dir, native));
  return E_SUCCESS;
}

Error FileTree::GetInfo(FileInfo& info, const Path& path) {
  char native[kMaxNativePath + 1];
  if (!MapPath(path, native)) return E_INVALID_ARGUMENT;
  struct stat st;
  if (::stat(native, &st) != 0) {
    int err = errno;
    // A missing file is an ordinary answer to this query, so it is returned without a log line.
    if (err != ENOENT) {
      LogPathError(kTreeChannel, "error accessing file '%s': %s [errno %d]", native, err);
    }
    return MapSystemError(SystemCall::kStat, err);
  }
  FillInfo(info, st);
  return E_SUCCESS;
}

Error FileTree::DeleteFile(const Path& path) {
  char native[kMaxNativePath + 1];
  if (!MapPath(path, native)) return E_INVALID_ARGUMENT;
  if (::unlink(native) != 0) {
    int err = errno;
    if (err != ENOENT) {
      LogPathError(kFileChannel, "error deleting file '%s': %s [errno %d]", native, err);
    }
    return MapSystemError(SystemCall::kUnlink, err);
  }
  return E_SUCCESS;
}

Error FileTree::DeleteDirectory(const Path&) { return E_UNSUPPORTED_QUERY_TYPE; }

Error FileTree::Rename(const Path& from, const Path& to) {
  char nativeFrom[kMaxNativePath + 1], nativeTo[kMaxNativePath + 1];
  // Both paths must map before anything is renamed. An existing file at the target is replaced, as
  // rename does.
  if (!MapPath(from, nativeFrom) || !MapPath(to, nativeTo)) return E_INVALID_ARGUMENT;
  if (::rename(nativeFrom, nativeTo) != 0) {
    int err = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, kFileChannel, "failed to rename file '%s' to '%s': %s [errno %d]")
        .AddString(nativeFrom)
        .AddString(nativeTo)
        .AddString(std::strerror(err))
        .AddInt(err)
        .Emit();
    return MapSystemError(SystemCall::kRename, err);
  }
  return E_SUCCESS;
}

FileIterator::FileIterator(Corvanta::Lock::RefPtr<IFileTree> tree, DIR* directory, const char* nativePath)
    : tree_(std::move(tree)), directory_(directory), nativePath_(nativePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading ahead puts a new iterator on its first entry, so callers use the entry before they
  // call Next.
  NextLocked();  // an error here stays in the iterator
}

FileIterator::~FileIterator() {
  if (directory_) ::closedir(directory_);
}

bool FileIterator::IsEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An error also counts as the end so that loops stop; GetError tells a finished walk from a
  // failed one.
  return atEnd_ || error_ != E_SUCCESS;
}

Error FileIterator::GetName(Path& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_ != E_SUCCESS) return error_;
  if (atEnd_) return E_END;
  // This error is returned but not stored, so Next can still move past the long name.
  if (entryName_.size() > PathComponent::kMaxLength) return E_INSUFFICIENT_CAPACITY;
  PathComponent c;
  c.Assign(entryName_.data(), entryName_.size(), kSeparatorNone);
  name = Path(c);
  return E_SUCCESS;
}

bool FileIterator::IsDirectory() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (atEnd_ || error_ != E_SUCCESS) return false;
  // The listing did not settle the type. Examine asks stat and remembers the answer, so a second
  // call costs no lookup.
  if (entryType_ == Type::kUnknown) {
    FileInfo info;
    Error e = Examine(info);
    if (e != E_SUCCESS) {
      error_ = e;
      return false;
    }
  }
  return entryType_ == Type::kDirectory;
}

Error FileIterator::GetInfo(FileInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_ != E_SUCCESS) return error_;
  if (atEnd_) return E_END;
  // The result is stored, so a failed lookup ends the walk, and Next then returns the same error.
  error_ = Examine(info);
  return error_;
}

Error FileIterator::GetError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

Error FileIterator::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  return NextLocked();
}

Error FileIterator::NextLocked() {
  // The caller must hold mutex_. It is not recursive, so code running under it must not call the
  // public methods.
  if (error_ != E_SUCCESS) return error_;
  if (atEnd_) return E_SUCCESS;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  struct dirent* entry = ::readdir(directory_);
  if (!entry) {
    int err = errno;
    if (err == 0) {
      atEnd_ = true;
      return E_SUCCESS;
    }
    CRV_LOG(crv::log::LEVEL_ERROR, kFileChannel, "error iterating directory: %s [errno %d]")
        .AddString(std::strerror(err))
        .AddInt(err)
        .Emit();
    error_ = E_IO_ERROR;
    return error_;
  }
  // Copied because the next readdir may overwrite the entry. The entries "." and ".." are not
  // filtered out.
  entryName_ = entry->d_name;
  // Links and other special entries become kUnknown, as do those the file system gives no type
  // for, and wait for stat.
  entryType_ = entry->d_type == DT_DIR ? Type::kDirectory : entry->d_type == DT_REG ? Type::kRegular : Type::kUnknown;
  return E_SUCCESS;
}

Error FileIterator::Examine(FileInfo& info) {
  char native[kMaxNativePath + 1];
  // Room for the slash is counted here, and the buffer's extra byte takes the terminator copied
  // below.
  if (nativePath_.size() + 1 + entryName_.size() > kMaxNativePath) return E_INVALID_ARGUMENT;
  std::memcpy(native, nativePath_.data(), nativePath_.size());
  native[nativePath_.size()] = '/';
  std::memcpy(native + nativePath_.size() + 1, entryName_.c_str(), entryName_.size() + 1);
  struct stat st;
  if (::stat(native, &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      LogPathError(kFileChannel, "error accessing file '%s' while iterating directory: %s [errno %d]", native, err);
    }
    return MapSystemError(SystemCall::kStat, err);
  }
  FillInfo(info, st);
  // A type known from the listing is kept. Otherwise whatever is not a directory counts as
  // regular, including a device or socket.
  if (entryType_ == Type::kUnknown) entryType_ = S_ISDIR(st.st_mode) ? Type::kDirectory : Type::kRegular;
  return E_SUCCESS;
}

}  // namespace kavo
