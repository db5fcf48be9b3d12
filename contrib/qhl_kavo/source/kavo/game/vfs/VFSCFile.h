#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/lock/RefPtr.h"
#include "kavo/IFile.h"
#include "kavo/game/vfs/VFSManifestReader.h"
#include "kavo/vfs/AsyncEncodedFile.h"
#include "kavo/vfs/VFSFileTree.h"

namespace kavo {

struct VFSCFileParams {
  Corvanta::Lock::RefPtr<VFSFileTree> tree;  // handlers, reader, key service, context, control
  uint32_t entry = 0;                        // container-file entry offset
  uint32_t mode = 0;                         // bit 1: write
  uint64_t fileOptions = 0;
  std::string name;  // empty: the encoded file's name
};

// One container file of a KVFS tree: the encoded object of its E-key read
// through the handler. When data is missing it may be rebuilt from an older
// object and a patch before the operation is tried again.
class VFSCFile : public IAsyncFile {
 public:
  explicit VFSCFile(VFSCFileParams params);

  bool IsReadable() override { return !Writing(); }
  bool IsWritable() override { return Writing(); }
  bool IsSeekable() override { return !Writing(); }
  bool IsResident(const FileSpan& span) override;
  bool IsVerified() override { return file_ ? file_->IsVerified() : false; }
  Error Initialize() override;
  void SetOptions(const uint64_t& options) override;
  uint64_t GetOptions() override { return file_ ? file_->GetOptions() : 0; }
  Error Read(void* buffer, size_t& size) override;
  Error Write(const void* data, size_t& size) override;
  uint64_t Tell() override { return file_ ? file_->Tell() : 0; }
  Error Seek(int64_t& offset, int origin) override;
  Error GetInfo(FileInfo& info) override;
  Error Flush() override;
  Error Close() override;
  const char* GetName() override;
  Error MakeResident(AsyncToken& token) override;
  Error MakeResident(AsyncToken& token, const FileSpan& span) override;
  Error Initialize(AsyncToken& token) override;
  using IFile::Initialize;

  const VFSManifestReader::ContainerFileEntry& Entry() const { return entry_; }

 protected:
  ~VFSCFile() override;

 private:
  bool Writing() const { return (params_.mode & 2) != 0; }
  template <class Operation>
  Error WithPatching(Operation&& operation, const std::function<Error()>& restore);
  void ApplyPatchRecord();

  VFSCFileParams params_;
  VFSManifestReader::ContainerFileEntry entry_;
  Corvanta::Lock::RefPtr<AsyncEncodedFile> file_;
};

}  // namespace kavo
