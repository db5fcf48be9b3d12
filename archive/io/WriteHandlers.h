#pragma once

#include <cstdint>
#include <vector>

#include "archive/compression/SComp.h"
#include "archive/io/IOHandler.h"
#include "archive/io/SectorReadHandler.h"

namespace System_Ulvik {

// Whether a stream's entry has no place in the archive yet.
inline constexpr uint64_t kUnplaced = UINT64_MAX;

// Plain content written in order from offset 0; the first write places the
// file (in free space or at the end of the data).
class UlvikReadWriteHandler : public UlvikReadHandler {
 public:
  UlvikReadWriteHandler(FileStream* owner, FileStream* base, uint64_t baseOffset);

  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finalize() override;
  void SetExpectedSize(uint64_t size) override { expectedSize_ = size; }
  bool Writes() const override { return true; }

 protected:
  bool Place(bool reuse);
  bool Placed() const;

  uint64_t written_ = 0;
  uint64_t expectedSize_ = 0;
};

// The whole plain content in one call.
class UlvikInPlaceReadWriteHandler : public UlvikReadWriteHandler {
 public:
  using UlvikReadWriteHandler::UlvikReadWriteHandler;

  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finalize() override { return true; }
};

// Content cut into sectors, each compressed with the archive's methods; the
// offset table (and a checksum table) follow when the last byte has come.
// The file is placed at the end of the data by its first raw write, which
// holds the end of the archive's data until the entry is complete.
class SectorReadWriteHandler : public SectorReadHandler {
 public:
  SectorReadWriteHandler(FileStream* owner, FileStream* base, uint64_t baseOffset, uint32_t sectorSize,
                         uint64_t headerOffset);
  ~SectorReadWriteHandler() override;

  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finalize() override;
  bool OnSizeGrown() override;
  void SetExpectedSize(uint64_t size) override { expectedSize_ = size; }
  bool Writes() const override { return true; }
  void Rebase(FileStream* base, uint64_t baseOffset) override;

 protected:
  void InitializeWriteTable();
  virtual bool WriteSectors(const uint8_t* content, uint32_t first, uint32_t count);
  virtual bool WriteChecksumTable();
  virtual bool WriteTables();
  bool PerformWrite(const void* data, uint64_t offset, uint32_t count);
  bool CompressSectors(const uint8_t* content, uint32_t first, uint32_t count, std::vector<uint8_t>* out);
  bool CompressChecksums(std::vector<uint8_t>* out);
  void CompleteSectoredEntry();
  uint32_t WriteSectorLength(uint32_t sector) const;

  uint32_t writeSectorSize_;
  uint64_t written_ = 0;
  uint64_t expectedSize_ = 0;
  uint32_t sectors_ = 0;
  std::vector<uint32_t> writeTable_;  // sectors_ + 2 entries
  std::vector<uint32_t> sums_;        // empty: no checksums
  std::vector<uint8_t> pending_;      // a partial sector waiting for more content
  std::vector<System_SComp::CompressionItem> methods_;
  bool holdsAllocationLock_ = false;
  bool placed_ = false;
  bool completed_ = false;
};

// The whole content in one call, over the file's existing place; refused,
// with nothing written, when it does not fit the old stored size.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
 public:
  using SectorReadWriteHandler::SectorReadWriteHandler;

  bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
  bool Finalize() override;

 protected:
  bool WriteSectors(const uint8_t* content, uint32_t first, uint32_t count) override;
  bool WriteChecksumTable() override;
  bool WriteTables() override;
};

// Sets the final stored size, marks the entry existing and writes the
// stream's entry back into its archive's block table.
void CompleteEntry(FileStream* stream, uint64_t storedSize);

}  // namespace System_Ulvik
