#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "kavo/Error.h"
#include "kavo/FileInfo.h"
#include "kavo/IFile.h"
#include "kavo/Path.h"

namespace kavo {

class AsyncToken;

// A directory listing, positioned on its first entry when handed out.
class IFileIterator : public Corvanta::Lock::RefCounted {
 public:
  virtual bool IsEnd() = 0;
  virtual Error GetName(Path& name) = 0;
  virtual bool IsDirectory() = 0;
  virtual bool IsDeleted() = 0;
  virtual Error GetInfo(FileInfo& info) = 0;
  virtual Error GetError() = 0;
  virtual Error Next() = 0;

 protected:
  ~IFileIterator() override = default;
};

// A directory tree addressed by Path. Out-parameters take a new reference
// and release what they held.
class IFileTree : public Corvanta::Lock::RefCounted {
 public:
  virtual bool IsWritable() = 0;
  virtual Error OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) = 0;
  virtual Error OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode);
  // Default: a proxy tree over this one (read and write limited by flags).
  virtual Error OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags);
  virtual Error List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) = 0;
  // Default: through OpenFile; a directory answers success with no flags.
  virtual Error GetInfo(FileInfo& info, const Path& path);
  virtual Error DeleteFile(const Path& path) = 0;
  virtual Error DeleteDirectory(const Path& path) = 0;
  virtual Error Rename(const Path& from, const Path& to) = 0;
  // One read into the buffer; size in: capacity, out: bytes read.
  virtual Error ReadFile(const Path& path, void* buffer, size_t& size);
  virtual const char* GetName() { return ""; }

  // The whole file into a new buffer.
  Error ReadFileAlloc(const Path& path, std::unique_ptr<uint8_t[]>& buffer, uint32_t& size);
  bool Exists(const Path& path);
  bool IsDirectory(const Path& path);
  bool IsFile(const Path& path);

 protected:
  ~IFileTree() override = default;
};

class IAsyncFileTree : public IFileTree {
 public:
  // Opens through OpenAsyncFile.
  Error OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) override;

  virtual Error MakeResident(AsyncToken& token) = 0;
  // A file, or every file its directory's listing hands out; E_ASYNC when any
  // of them answers later.
  virtual Error MakeResident(AsyncToken& token, const Path& path);
  virtual Error MakeFileResident(AsyncToken& token, const Path& path) = 0;
  virtual Error OpenAsyncFile(Corvanta::Lock::RefPtr<IAsyncFile>& out, const Path& path, uint32_t mode) = 0;
  virtual Error OpenAsyncSubtree(Corvanta::Lock::RefPtr<IAsyncFileTree>& out, const Path& path, uint32_t flags);
};

}  // namespace kavo
