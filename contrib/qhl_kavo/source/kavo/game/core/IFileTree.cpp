/*
 * Provides the shared behaviour of files and trees on top of the few calls that a concrete tree
 * supplies. OpenFile is the base: the default GetInfo opens the path and asks the file, and the
 * existence checks, OpenSubtree and ReadFileAlloc all start from GetInfo. A tree that overrides
 * GetInfo thereby changes all of these. The asynchronous tree routes OpenFile through its own open
 * call and adds loading of whole directories.
 */
#include "kavo/IFileTree.h"

#include <cstdint>

#include "base/log/crv/Record.h"
#include "kavo/ProxyFileTree.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "IFileTree";

// The default argument for where is evaluated at the call, so the record names the place that
// failed and not this helper. The format must take the path first and the error second.
void LogPathError(const char* format, const Path& path, Error error,
                  crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record r(crv::log::LEVEL_ERROR, kChannel, format, where);
  AddPathToLog(r, path);
  AddErrorToLog(r, error);
  r.Emit();
}

}  // namespace

Error IFile::GetSize(uint64_t& size) {
  FileInfo info;
  Error e = GetInfo(info);
  if (e != E_SUCCESS) return e;
  // A file may answer GetInfo without knowing its size; size is then left as it was.
  if (!(info.flags & FI_SIZE_VALID)) return E_INVALID_ARGUMENT;
  size = info.size;
  return E_SUCCESS;
}

Error IFileTree::OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) {
  return OpenFile(out, Path(text), mode);
}

Error IFileTree::OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) {
  FileInfo info;
  Error e = GetInfo(info, path);
  if (e != E_SUCCESS) return e;
  if (!info.isDirectory) return E_NOT_DIRECTORY;
  // The proxy holds a counted reference to this tree, so the tree must already be owned by a
  // RefPtr and lives as long as the subtree.
  out = Corvanta::Lock::RefPtr<IFileTree>(new ProxyFileTree(Corvanta::Lock::RefPtr<IFileTree>(this), path, flags));
  return E_SUCCESS;
}

Error IFileTree::GetInfo(FileInfo& info, const Path& path) {
  Corvanta::Lock::RefPtr<IFile> file;
  Error e = OpenFile(file, path, OPEN_READ);
  // Failing to open a directory is itself the answer here, so it becomes success. The cleared
  // flags tell callers that size and time are unknown.
  if (e == E_IS_DIRECTORY) {
    info.isDirectory = true;
    info.flags = 0;
    return E_SUCCESS;
  }
  if (e != E_SUCCESS) return e;
  e = file->GetInfo(info);
  file->Close();
  return e;
}

Error IFileTree::ReadFile(const Path& path, void* buffer, size_t& size) {
  Corvanta::Lock::RefPtr<IFile> file;
  Error e = OpenFile(file, path, OPEN_READ);
  if (e != E_SUCCESS) {
    // Makes sure that a caller who ignores the error does not take the buffer's capacity for the
    // number of bytes read.
    size = 0;
    LogPathError("error opening file '%s' for reading: %s", path, e);
    return e;
  }
  e = file->Read(buffer, size);
  // Close here: a local file keeps its descriptor until closed.
  file->Close();
  if (e != E_SUCCESS) {
    LogPathError("error reading file '%s': %s", path, e);
    return e;
  }
  return E_SUCCESS;
}

Error IFileTree::ReadFileAlloc(const Path& path, std::unique_ptr<uint8_t[]>& buffer, uint32_t& size) {
  FileInfo info;
  Error e = GetInfo(info, path);
  if (e != E_SUCCESS) return e;
  if (info.isDirectory) return E_IS_DIRECTORY;
  if (!(info.flags & FI_SIZE_VALID)) {
    crv::log::Record r(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "no size information available for path '%s'");
    AddPathToLog(r, path).Emit();
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  // The size is 32 bits; a larger file would silently come back cut short.
  if (info.size > UINT32_MAX) return E_INSUFFICIENT_CAPACITY;
  // An empty file still gets a one-byte buffer, with size reported as 0.
  buffer.reset(new uint8_t[info.size ? info.size : 1]);
  // Passed in as the capacity and returned as the count read, so size reflects what ReadFile
  // delivered and not the earlier GetInfo.
  size_t n = info.size;
  e = ReadFile(path, buffer.get(), n);
  size = static_cast<uint32_t>(n);
  return e;
}

bool IFileTree::Exists(const Path& path) {
  FileInfo info;
  return GetInfo(info, path) == E_SUCCESS;
}

bool IFileTree::IsDirectory(const Path& path) {
  FileInfo info;
  return GetInfo(info, path) == E_SUCCESS && info.isDirectory;
}

bool IFileTree::IsFile(const Path& path) {
  FileInfo info;
  return GetInfo(info, path) == E_SUCCESS && !info.isDirectory;
}

Error IAsyncFileTree::OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) {
  Corvanta::Lock::RefPtr<IAsyncFile> file;
  Error e = OpenAsyncFile(file, path, mode);
  // out keeps its earlier value when opening fails.
  if (e == E_SUCCESS) out = file;
  return e;
}

Error IAsyncFileTree::OpenAsyncSubtree(Corvanta::Lock::RefPtr<IAsyncFileTree>& out, const Path& path, uint32_t flags) {
  FileInfo info;
  Error e = GetInfo(info, path);
  if (e != E_SUCCESS) return e;
  if (!info.isDirectory) return E_NOT_DIRECTORY;
  out = Corvanta::Lock::RefPtr<IAsyncFileTree>(
      new AsyncProxyFileTree(Corvanta::Lock::RefPtr<IAsyncFileTree>(this), path, flags));
  return E_SUCCESS;
}

Error IAsyncFileTree::MakeResident(AsyncToken& token, const Path& path) {
  FileInfo info;
  Error e = GetInfo(info, path);
  if (e != E_SUCCESS) return e;
  if (!info.isDirectory) return MakeFileResident(token, path);
  Corvanta::Lock::RefPtr<IFileIterator> it;
  e = List(it, path, SUBTREE_READ | SUBTREE_WRITE);
  if (e != E_SUCCESS) return e;
  bool pending = false;
  for (; !it->IsEnd(); it->Next()) {
    // Only files directly in the directory are loaded; the loop does not descend.
    if (it->IsDirectory() || it->IsDeleted()) continue;
    Path name;
    e = it->GetName(name);
    if (e != E_SUCCESS) return e;
    e = MakeFileResident(token, path / name);
    // E_ASYNC means started but not finished, so the loop goes on and reports it once at the end.
    // Another error stops at that file, leaving the rest unrequested.
    if (e == E_ASYNC)
      pending = true;
    else if (e != E_SUCCESS)
      return e;
  }
  return pending ? E_ASYNC : E_SUCCESS;
}

}  // namespace kavo
