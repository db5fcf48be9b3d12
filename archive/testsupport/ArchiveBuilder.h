#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/compression/SComp.h"

// Builds archive files byte by byte from the format's layouts, for tests and
// fuzz seeds; independent of the library's own table writers.
namespace archive_testing {

struct BuilderFile {
  std::string name;
  std::string data;
  uint32_t flags = 0x80000000;  // exists, stored plain
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint16_t positionHigh = 0;  // hi-block value of the entry

  // Sectored storage: `data` is then the content, cut into sectors of the
  // archive's sector size, each compressed on its own (flag 0x200 with
  // `methods`, or the compression bits 0x100 with `sectorEncoder`).
  bool sectored = false;
  bool singleUnit = false;  // the content as one compressed piece, no table
  std::vector<System_SComp::CompressionItem> methods = {{0x02, 0}};
  std::string (*sectorEncoder)(const std::string& content) = nullptr;  // block, or the content itself
  bool encrypted = false;
  bool keyAdjusted = false;
  bool checksums = false;
  bool tableWithSpareEntry = false;  // N + 2 entries whose last equals entry N (no checksums)
  uint64_t fileSize = 0;             // plain storage: the entry's file size when not the data's (a delta's target)
};

// A file stored in sectors of the archive's sector size, each compressed by
// the default method.
BuilderFile Sectored(const std::string& name, const std::string& content);

// The stored form of a sectored file at `position` (relative to the header).
struct StoredFile {
  std::string bytes;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  std::vector<uint32_t> table;  // plain offset table as written
  uint32_t checksumStart = 0;   // offset of the checksum table, 0 = none
};
StoredFile StoreSectored(const BuilderFile& file, uint64_t position, uint32_t sectorSize);

struct ArchiveLayout {
  uint16_t version = 1;     // as stored in the header
  uint32_t headerSize = 0;  // 0: the version's own size
  uint16_t sectorShift = 3;
  uint32_t hashCount = 16;  // a power of two
  std::vector<BuilderFile> files;
  std::string prefix;  // bytes in front of the archive (or of its user-data marker)
  bool userDataMarker = false;
  std::string userData;         // between the marker and the header
  bool compressTables = false;  // classic tables and sections through zlib (method byte 0x02)
  // Names whose hash entries are marked deleted (block index 0xFFFFFFFE),
  // placed before the live entries so that lookups must step over them.
  std::vector<std::string> deletedNames;
  bool hiBlock = false;
  bool hetBet = false;  // version 3: HET and BET sections
  bool classicTables = true;
  int32_t rawChunkSize = 0;  // version 3: > 0 stores table MD5s
};

struct BuiltArchive {
  std::string bytes;
  uint64_t headerOffset = 0;
  // Relative to the header.
  uint64_t hashPosition = 0, blockPosition = 0, hiBlockPosition = 0, hetPosition = 0, betPosition = 0;
  uint64_t hashStored = 0, blockStored = 0, hetSize = 0, betSize = 0;
  std::vector<uint64_t> filePositions;
  std::vector<StoredFile> stored;
};

BuiltArchive BuildArchive(const ArchiveLayout& layout);

// Recomputes the MD5 of a version-3 header after a test changed its bytes.
void RehashHeader(std::string* bytes, uint64_t headerOffset);

void PutU16(std::string* bytes, uint64_t offset, uint16_t value);
void PutU32(std::string* bytes, uint64_t offset, uint32_t value);
void PutU64(std::string* bytes, uint64_t offset, uint64_t value);

}  // namespace archive_testing
