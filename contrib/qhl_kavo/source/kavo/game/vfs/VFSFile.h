#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/IFile.h"
#include "kavo/game/vfs/VFSCFile.h"
#include "kavo/vfs/VFSFileTree.h"

namespace kavo {

// A file of a KVFS tree: its bytes are the concatenated spans of container
// files, each opened on first use.
class VFSFile : public IAsyncFile {
 public:
  // Null with *error set when the entry is not a present file.
  static VFSFile* Create(VFSFileTree* tree, uint32_t entry, uint32_t mode, const Path& path, Error* error);

  bool IsReadable() override { return true; }
  bool IsWritable() override { return false; }
  bool IsSeekable() override { return true; }
  bool IsResident(const FileSpan& span) override;
  void SetOptions(const uint64_t& options) override;
  uint64_t GetOptions() override { return options_; }
  Error Read(void* buffer, size_t& size) override;
  Error Write(const void*, size_t& size) override {
    size = 0;
    return E_UNSUPPORTED_QUERY_TYPE;
  }
  uint64_t Tell() override { return position_; }
  Error Seek(int64_t& offset, int origin) override;
  Error GetInfo(FileInfo& info) override;
  Error Flush() override;
  Error Close() override;
  const char* GetName() override;
  Error MakeResident(AsyncToken& token) override;
  Error MakeResident(AsyncToken& token, const FileSpan& span) override;
  Error Initialize(AsyncToken& token) override;
  using IFile::Initialize;

  uint64_t Size() const { return size_; }
  uint32_t SpanCount() const { return static_cast<uint32_t>(spans_.size()); }
  uint32_t CurrentSpan() const { return current_; }

 protected:
  ~VFSFile() override = default;

 private:
  struct SpanEntry {
    uint64_t start = 0;      // in the file
    uint64_t container = 0;  // in the container file
    uint64_t size = 0;
    uint32_t entry = 0;  // container-file entry offset
    Corvanta::Lock::RefPtr<VFSCFile> file;
  };

  VFSFile(VFSFileTree* tree, uint32_t mode, const Path& path);
  VFSCFile* Open(uint32_t index);
  // The container range of [offset, offset + size) inside span s, or empty.
  static FileSpan Map(const SpanEntry& s, uint64_t offset, uint64_t size);
  // For each span the range meets: the operation on its container range.
  template <class Operation>
  Error ForEachMet(uint64_t offset, uint64_t size, Operation&& operation);

  Corvanta::Lock::RefPtr<VFSFileTree> tree_;
  uint32_t mode_;
  std::string path_;
  uint64_t options_ = 0;
  std::vector<SpanEntry> spans_;
  uint64_t position_ = 0;
  uint32_t current_ = 0;
  uint64_t size_ = 0;
};

}  // namespace kavo
