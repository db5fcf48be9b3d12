#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/IOHandler.h"
#include "base/lock/Mutex.h"

namespace System_Ulvik {

// Reads a file stored in sectors: an offset table in front, each sector
// compressed (and maybe enciphered) on its own, optionally a table of
// Adler-32 checksums behind the last sector. The stored bytes of all the
// sectors a request touches are read in one transfer into the tail of the
// destination and expanded front to back in place.
class SectorReadHandler : public UlvikReadHandler {
 public:
  // sectorSize: the archive's; headerOffset: where the archive header lies in the disk file.
  SectorReadHandler(FileStream* owner, FileStream* base, uint64_t baseOffset, uint32_t sectorSize,
                    uint64_t headerOffset);

  bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
  bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) override;
  bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool localOnly) override;
  uint32_t ClampReadAmount(uint32_t count, const FileStream* stream, uint64_t offset) override;

  bool InitializeTables(bool localOnly);
  uint32_t SectorCount() const { return sectorCount_; }
  uint32_t Key() const { return key_; }

 protected:
  // Reads follow the entry as it is now (a file just written became single-unit or got its tables).
  void ResetReadState();

 private:
  bool InitializeSectorTable();
  bool ValidateSectorTable();
  bool InitializeChecksumTable();
  bool ReadAndDecompressData(uint8_t* out, uint32_t offset, uint32_t count);
  bool ReadUnaligned(uint8_t* out, uint32_t offset, uint32_t count);
  bool ProcessSectors(uint8_t* in, uint8_t* out, uint32_t first, uint32_t last);
  bool TransformSector(uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength, uint32_t index);
  bool LoadScratchSector(uint32_t sector);
  uint32_t SectorLength(uint32_t sector) const;
  bool TablesReady() const;
  bool StoredRangeLocal(uint64_t offset, uint64_t length) const;
  void PushEntryError(uint32_t code, const char* function, const char* what, uint32_t a, uint32_t b, uint32_t c);

  uint32_t sectorSize_;
  uint32_t key_ = 0;
  bool encrypted_ = false;
  bool multiMethod_ = false;
  bool singleUnit_ = false;
  std::vector<uint32_t> table_;      // sectorCount + 2 entries
  std::vector<uint32_t> checksums_;  // empty: none
  uint32_t sectorCount_ = 0;
  std::vector<uint8_t> scratch_;
  int64_t scratchSector_ = -1;
  Corvanta::Lock::Mutex lock_;
};

}  // namespace System_Ulvik
