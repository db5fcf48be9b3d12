#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/IFileTree.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace kavo {

class AsyncControl;
class IKeyService;
class QueryContext;
class VFSManifestReader;

struct VFSFileTreeParams {
  std::vector<uint8_t> data;              // a decoded manifest; empty: read it through the handler
  IQueryHandler* handler = nullptr;       // manifest and container files
  IQueryHandler* patchHandler = nullptr;  // null: no patching
  Key manifestKey;
  uint32_t manifestESize = 0;  // 0: ask the handler
  uint64_t fileOptions = 0;    // for container files opened by the tree and for nested trees
  IKeyService* keyService = nullptr;
  QueryContext* queryContext = nullptr;
  AsyncControl* asyncControl = nullptr;
  bool allowTraversal = false;  // "a/b:c" names c inside the tree stored as file a/b
};

// A read-only tree described by a KVFS manifest; each file is a list of spans
// of container files, which are encoded objects read through the handler.
class VFSFileTree : public IAsyncFileTree {
 public:
  // Open modes beyond read and write: report deleted files as E_DELETED.
  static constexpr uint32_t kOpenReportDeleted = 0x10;
  // List flags.
  static constexpr uint32_t kListRecursive = 1, kListSkipDirectories = 2, kListDeleted = 4;

  static Error Create(Corvanta::Lock::RefPtr<VFSFileTree>& out, VFSFileTreeParams params);

  bool IsWritable() override { return false; }
  Error OpenSubtree(Corvanta::Lock::RefPtr<IFileTree>& out, const Path& path, uint32_t flags) override;
  Error List(Corvanta::Lock::RefPtr<IFileIterator>& out, const Path& path, uint32_t flags) override;
  Error GetInfo(FileInfo& info, const Path& path) override;
  Error DeleteFile(const Path&) override { return E_UNSUPPORTED_QUERY_TYPE; }
  Error DeleteDirectory(const Path&) override { return E_UNSUPPORTED_QUERY_TYPE; }
  Error Rename(const Path&, const Path&) override { return E_UNSUPPORTED_QUERY_TYPE; }
  Error MakeResident(AsyncToken& token) override;
  using IAsyncFileTree::MakeResident;
  Error MakeFileResident(AsyncToken& token, const Path& path) override;
  Error OpenAsyncFile(Corvanta::Lock::RefPtr<IAsyncFile>& out, const Path& path, uint32_t mode) override;
  Error OpenAsyncSubtree(Corvanta::Lock::RefPtr<IAsyncFileTree>& out, const Path& path, uint32_t flags) override;

  const VFSManifestReader& Reader() const { return *reader_; }
  IQueryHandler* Handler() const { return handler_.Get(); }
  IQueryHandler* PatchHandler() const { return patchHandler_.Get(); }
  IKeyService* KeyService() const { return params_.keyService; }
  QueryContext* Context() const { return params_.queryContext; }
  AsyncControl* Control() const { return params_.asyncControl; }
  uint64_t FileOptions() const { return params_.fileOptions; }

  // Makes the spans of one file entry resident; E_ASYNC when any answers later.
  Error MakeEntryResident(AsyncToken& token, uint32_t entry);

 protected:
  ~VFSFileTree() override;

 private:
  explicit VFSFileTree(VFSFileTreeParams params);
  Error Load();
  // A path with ":" inside passes into a sub-manifest: opens the subtree named
  // before the first ":" and gives the path inside it. `operation` names the
  // caller when the tree allows no traversal.
  Error EnterSubManifest(const Path& path, const char* operation, Corvanta::Lock::RefPtr<IAsyncFileTree>& sub,
                         Path& rest);

  VFSFileTreeParams params_;
  Corvanta::Lock::RefPtr<IQueryHandler> handler_;
  Corvanta::Lock::RefPtr<IQueryHandler> patchHandler_;
  std::unique_ptr<VFSManifestReader> reader_;
};

}  // namespace kavo
