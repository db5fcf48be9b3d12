#pragma once

#include <dirent.h>

#include <mutex>
#include <string>

#include "kavo/IFileTree.h"

namespace kavo {

// A POSIX file descriptor. The descriptor is closed by Close, or at the
// latest when the last reference goes.
class File : public IFile {
 public:
  File(int descriptor, const char* name, bool readOnly);
  File(int descriptor, std::string name, bool readOnly);
  File(int descriptor, const Path& name, bool readOnly);

  // Opens a native path (never truncating, never exclusive, 0666 less the
  // umask); the file is named by `name`'s text form.
  static Error Open(Corvanta::Lock::RefPtr<IFile>& out, const char* nativePath, const Path& name, uint32_t mode);

  bool IsReadable() override { return true; }
  bool IsWritable() override { return !readOnly_; }
  bool IsSeekable() override { return true; }
  bool IsResident(const FileSpan&) override { return true; }
  Error Read(void* buffer, size_t& size) override;
  // Writes every byte, or reports the failure with the count written.
  Error Write(const void* data, size_t& size) override;
  uint64_t Tell() override;
  Error Seek(int64_t& offset, int origin) override;
  Error GetInfo(FileInfo& info) override;
  Error Flush() override { return E_SUCCESS; }
  Error Close() override;
  const char* GetName() override { return name_.c_str(); }

  int Descriptor() const { return fd_; }

 protected:
  ~File() override;

 private:
  std::string name_;
  bool readOnly_;
  int fd_;
};

struct FileTreeOptions {
  const char* root = nullptr;
  bool readOnly = false;
};

// A local directory. Paths map to root + "/" + the path's text form; "." and
// ".." components are refused so that no path leaves the root.
class FileTree : public IFileTree {
 public:
  FileTree(const char* root, bool readOnly);
  FileTree(std::string root, bool readOnly);

  static Error Create(Corvanta::Lock::RefPtr<IFileTree>& out, const FileTreeOptions& options);

  bool IsWritable() override { return !readOnly_; }
  Error OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) override;
  Error OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) override;
  Error OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) override;
  Error List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) override;
  Error GetInfo(FileInfo& info, const Path& path) override;
  Error DeleteFile(const Path& path) override;
  Error DeleteDirectory(const Path& path) override;
  Error Rename(const Path& from, const Path& to) override;

  const std::string& Root() const { return root_; }
  // The native path of a tree path into a buffer of kMaxNativePath + 1 bytes.
  bool MapPath(const Path& path, char* native) const;

 private:
  std::string root_;
  bool readOnly_;
};

class FileIterator : public IFileIterator {
 public:
  // Takes over the open directory; reads the first entry.
  FileIterator(Corvanta::Lock::RefPtr<IFileTree> tree, DIR* directory, const char* nativePath);

  bool IsEnd() override;
  Error GetName(Path& name) override;
  bool IsDirectory() override;
  bool IsDeleted() override { return false; }
  Error GetInfo(FileInfo& info) override;
  Error GetError() override;
  Error Next() override;

 protected:
  ~FileIterator() override;

 private:
  enum class Type { kUnknown, kDirectory, kRegular };
  Error NextLocked();
  Error Examine(FileInfo& info);

  std::mutex mutex_;
  Corvanta::Lock::RefPtr<IFileTree> tree_;
  DIR* directory_;
  std::string nativePath_;
  bool atEnd_ = false;
  Error error_ = E_SUCCESS;
  std::string entryName_;
  Type entryType_ = Type::kUnknown;
};

}  // namespace kavo
