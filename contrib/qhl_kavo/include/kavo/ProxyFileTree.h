/*
 * Presents one directory of an existing file tree as a tree of its own, in a plain and an
 * asynchronous variant. Both hold a reference to the wrapped tree, a base path and the access
 * bits. Neither class derives from the other, so a change to path or access rules has to be
 * considered in both.
 */
#pragma once

#include "kavo/IFileTree.h"

namespace kavo {

// A sub-directory of another tree: every path is joined to the base path and
// forwarded, with modes and flags limited by the access flags (1 read, 2 write).
class ProxyFileTree : public IFileTree {
 public:
  ProxyFileTree(Corvanta::Lock::RefPtr<IFileTree> tree, const Path& base, uint32_t access);

  // Answered from the access bits alone, without asking the wrapped tree: access 1 gives 1 & 2 =
  // 0, so false; access 3 gives 2, so true.
  bool IsWritable() override { return access_ & SUBTREE_WRITE; }
  Error OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) override;
  Error OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) override;
  Error OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) override;
  Error List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) override;
  Error GetInfo(FileInfo& info, const Path& path) override;
  Error DeleteFile(const Path& path) override;
  Error DeleteDirectory(const Path& path) override;
  Error Rename(const Path& from, const Path& to) override;

 private:
  // Counted, so the wrapped tree lives at least as long as this proxy.
  Corvanta::Lock::RefPtr<IFileTree> tree_;
  Path base_;
  uint32_t access_;
};

// Wraps an IAsyncFileTree, since residency requests and asynchronous opens need more than
// IFileTree from the tree beneath.
class AsyncProxyFileTree : public IAsyncFileTree {
 public:
  AsyncProxyFileTree(Corvanta::Lock::RefPtr<IAsyncFileTree> tree, const Path& base, uint32_t access);

  bool IsWritable() override { return access_ & SUBTREE_WRITE; }
  Error OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) override;
  Error OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) override;
  Error OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) override;
  Error List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) override;
  Error GetInfo(FileInfo& info, const Path& path) override;
  Error DeleteFile(const Path& path) override;
  Error DeleteDirectory(const Path& path) override;
  Error Rename(const Path& from, const Path& to) override;
  // The whole wrapped tree, not only this proxy's directory.
  Error MakeResident(AsyncToken& token) override;
  Error MakeResident(AsyncToken& token, const Path& path) override;
  Error MakeFileResident(AsyncToken& token, const Path& path) override;
  Error OpenAsyncFile(Corvanta::Lock::RefPtr<IAsyncFile>& out, const Path& path, uint32_t mode) override;
  // Returns the asynchronous interface, whereas OpenSubtree hands its result out as an IFileTree.
  Error OpenAsyncSubtree(Corvanta::Lock::RefPtr<IAsyncFileTree>& out, const Path& path, uint32_t flags) override;

 private:
  Corvanta::Lock::RefPtr<IAsyncFileTree> tree_;
  Path base_;
  uint32_t access_;
};

}  // namespace kavo
