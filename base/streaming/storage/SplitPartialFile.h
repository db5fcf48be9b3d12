#pragma once

#include <cstdint>

#include "base/streaming/storage/PartialFileBase.h"

namespace Corvanta::Storage {

// The data file holds only the data; the bitfield lives in "<path>.meta":
// {"PARTIAL1", size u64, tag i32, chunk size u32} then the bitfield,
// little-endian, rewritten (after the data is flushed) on every chunk write.
class SplitPartialFile : public PartialFileBase {
 public:
  static constexpr uint32_t kHeaderSize = 24;

  ~SplitPartialFile() override;

  bool Read(void* buffer, uint64_t offset, uint64_t count) override;
  void MarkChunksWritten(uint64_t offset, uint64_t count) override;
  bool Flush() override;
  bool Close() override;
  bool Write(const void* buffer, uint64_t offset, uint64_t count) override;

 private:
  friend SplitPartialFile* OpenSplitPartialFile(File::Layer*, const char*, uint64_t, int32_t, PartialFileOptions*);
  SplitPartialFile(File::Layer* stack, File::Handle* data, File::Handle* meta, uint64_t size, int32_t tag,
                   LockFile& lock);

  File::Handle* m_meta;
  std::string m_metaPath;
  bool m_closed = false;
};

SplitPartialFile* OpenSplitPartialFile(File::Layer* stack, const char* path, uint64_t size, int32_t tag,
                                       PartialFileOptions* options);

// The ".meta" file's length for a bitfield of `bitfieldBytes`.
inline uint64_t MetaFileLength(uint64_t bitfieldBytes) { return bitfieldBytes + SplitPartialFile::kHeaderSize; }

}  // namespace Corvanta::Storage
