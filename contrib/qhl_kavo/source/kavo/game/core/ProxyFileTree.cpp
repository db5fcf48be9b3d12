/*
 * Two trees that forward calls to a wrapped tree after joining the caller's path onto a fixed
 * base. Opens pass on only the mode or flag bits that access_ also holds, while deletes and
 * renames need SUBTREE_WRITE and are refused before the wrapped tree is touched. The wrapped
 * tree's result comes back unchanged. The second class repeats this over an asynchronous tree and
 * adds residency requests and asynchronous opens.
 */
#include "kavo/ProxyFileTree.h"

namespace kavo {

ProxyFileTree::ProxyFileTree(Corvanta::Lock::RefPtr<IFileTree> tree, const Path& base, uint32_t access)
    : tree_(std::move(tree)), base_(base), access_(access) {}

Error ProxyFileTree::OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) {
  // The mask drops excess bits without an error: with access_ 0b01 a mode of 0b11 reaches the
  // wrapped tree as 0b01. A caller that asked for more learns of it only from what the opened file
  // then permits.
  return tree_->OpenFile(out, base_ / path, mode & access_);
}

Error ProxyFileTree::OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) {
  // The text is turned into a Path first, so the name is joined and masked just as in OpenFile.
  return tree_->OpenFile(out, base_ / Path(text), mode & access_);
}

Error ProxyFileTree::OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) {
  // Masking here keeps the limit in force further down, since the subtree is requested with no bit
  // that this proxy lacks.
  return tree_->OpenSubtree(out, base_ / path, flags & access_);
}

Error ProxyFileTree::List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) {
  return tree_->List(out, base_ / path, flags);
}

Error ProxyFileTree::GetInfo(FileInfo& info, const Path& path) { return tree_->GetInfo(info, base_ / path); }

Error ProxyFileTree::DeleteFile(const Path& path) {
  // Deleting takes no mode that could be masked, so the right is tested outright.
  if (!(access_ & SUBTREE_WRITE)) return E_ACCESS_DENIED;
  return tree_->DeleteFile(base_ / path);
}

Error ProxyFileTree::DeleteDirectory(const Path& path) {
  if (!(access_ & SUBTREE_WRITE)) return E_ACCESS_DENIED;
  return tree_->DeleteDirectory(base_ / path);
}

Error ProxyFileTree::Rename(const Path& from, const Path& to) {
  if (!(access_ & SUBTREE_WRITE)) return E_ACCESS_DENIED;
  // Both names are relative to this proxy, so both get the base; joining only one would move the
  // entry to another place in the wrapped tree.
  return tree_->Rename(base_ / from, base_ / to);
}

AsyncProxyFileTree::AsyncProxyFileTree(Corvanta::Lock::RefPtr<IAsyncFileTree> tree, const Path& base, uint32_t access)
    : tree_(std::move(tree)), base_(base), access_(access) {}

Error AsyncProxyFileTree::OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& path, uint32_t mode) {
  return tree_->OpenFile(out, base_ / path, mode & access_);
}

Error AsyncProxyFileTree::OpenFileByName(Corvanta::Lock::RefPtr<IFile>& out, const char* text, uint32_t mode) {
  return tree_->OpenFile(out, base_ / Path(text), mode & access_);
}

Error AsyncProxyFileTree::OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) {
  return tree_->OpenSubtree(out, base_ / path, flags & access_);
}

Error AsyncProxyFileTree::List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) {
  return tree_->List(out, base_ / path, flags);
}

Error AsyncProxyFileTree::GetInfo(FileInfo& info, const Path& path) { return tree_->GetInfo(info, base_ / path); }

Error AsyncProxyFileTree::DeleteFile(const Path& path) {
  if (!(access_ & SUBTREE_WRITE)) return E_ACCESS_DENIED;
  return tree_->DeleteFile(base_ / path);
}

Error AsyncProxyFileTree::DeleteDirectory(const Path& path) {
  if (!(access_ & SUBTREE_WRITE)) return E_ACCESS_DENIED;
  return tree_->DeleteDirectory(base_ / path);
}

Error AsyncProxyFileTree::Rename(const Path& from, const Path& to) {
  if (!(access_ & SUBTREE_WRITE)) return E_ACCESS_DENIED;
  return tree_->Rename(base_ / from, base_ / to);
}

Error AsyncProxyFileTree::MakeResident(AsyncToken& token) { return tree_->MakeResident(token); }

Error AsyncProxyFileTree::MakeResident(AsyncToken& token, const Path& path) {
  return tree_->MakeResident(token, base_ / path);
}

Error AsyncProxyFileTree::MakeFileResident(AsyncToken& token, const Path& path) {
  return tree_->MakeFileResident(token, base_ / path);
}

Error AsyncProxyFileTree::OpenAsyncFile(Corvanta::Lock::RefPtr<IAsyncFile>& out, const Path& path, uint32_t mode) {
  // The asynchronous open obeys the same mask as OpenFile, so it gives no way around access_.
  return tree_->OpenAsyncFile(out, base_ / path, mode & access_);
}

Error AsyncProxyFileTree::OpenAsyncSubtree(Corvanta::Lock::RefPtr<IAsyncFileTree>& out, const Path& path,
                                           uint32_t flags) {
  return tree_->OpenAsyncSubtree(out, base_ / path, flags & access_);
}

}  // namespace kavo
