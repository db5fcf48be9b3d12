#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Error.h"
#include "kavo/Key.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/static_archive/StaticArchiveIndex.h"

namespace kavo::internal {

// The 20 footer bytes of a layout, its checksum included.
void BuildIndexFooter(uint8_t footer[ArchiveIndexLayout::kFooterSize], const ArchiveIndexLayout& layout);
// The footer's checksum: the first 8 bytes of the MD5 of the footer with
// those 8 bytes zeroed.
bool CheckIndexFooter(const uint8_t footer[ArchiveIndexLayout::kFooterSize]);
// MD5 of the TOC hash followed by the footer.
Key ComputeIndexKey(const uint8_t* tocHash, uint32_t hashSize, const uint8_t footer[ArchiveIndexLayout::kFooterSize]);

// Where the writer and the merge put an index: a file, a memory buffer, or
// nowhere (only the key is wanted). Pieces are appended in file order and,
// with a Pangolin key, encrypted at their file offset.
class IndexOutput {
 public:
  IndexOutput() = default;
  ~IndexOutput();
  IndexOutput(const IndexOutput&) = delete;
  IndexOutput& operator=(const IndexOutput&) = delete;

  // Creates or truncates the file (mode 0666); E_IO_ERROR when it cannot.
  Error OpenFile(const char* path);
  void UseMemory(uint8_t* buffer, uint64_t size);
  void SetEncryption(const PangolinKey& key, const Key& nonceKey);

  // E_DISK_FULL on a full disk, else E_IO_ERROR; the errno is kept.
  Error Put(const uint8_t* data, size_t size);
  // Closes the file; a failure to close is a failure to write.
  Error Close();
  // Closes and removes a partial file.
  void Discard();

  int LastErrno() const { return errno_; }
  uint64_t Offset() const { return offset_; }

 private:
  int fd_ = -1;
  std::string path_;
  uint8_t* memory_ = nullptr;
  uint64_t memorySize_ = 0;
  uint64_t offset_ = 0;
  PangolinKey pangolin_;
  Key nonceKey_;
  std::vector<uint8_t> scratch_;
  int errno_ = 0;
};

}  // namespace kavo::internal
