/*
 * Fills the checksums, times, digests and patch flags of an archive's block entries from its
 * "(attributes)" file. The file is read whole and its size checked against the blocks its flags
 * announce before an entry is changed, so a refused file leaves the entries as they were. It is
 * opened through the ordinary lookup, which is why InitializeTables calls this after the tables
 * are loaded.
 */
#include "archive/lookup/Attributes.h"

#include <cstring>
#include <vector>

#include "archive/format/LittleEndian.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/FileAccessors.h"
#include "archive/lookup/FileLookup.h"
#include "archive/lookup/FileRead.h"
#include "archive/lookup/OpenByName.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/Tables.h"

using System_Ulvik::LoadU32;
using System_Ulvik::LoadU64;

namespace {

// The blocks follow the 8 header bytes in this order, each present when its bit in the flags word
// is set.
enum AttributeBlocks : uint32_t { kCrcBlock = 1, kTimeBlock = 2, kMd5Block = 4, kPatchBlock = 8 };

constexpr uint64_t kMaxBytesPerEntry = 512;

uint32_t BlockCount(const Archive* archive) {
  return archive->bet != nullptr ? archive->bet->entryCount : static_cast<uint32_t>(archive->blocks.size());
}

}  // namespace

bool LoadAttributes(Archive* archive, bool checkLocality) {
  ArchiveFileHandle* file = nullptr;
  if (OpenFileByName(archive->handle, "(attributes)", nullptr, kLookupAnyArchiveState, &file, nullptr, kAnyStoredSize,
                     nullptr) == 0) {
    // A failed open does not tell a missing file from an unreadable one, so the name is looked up
    // again: an absent or deleted file counts as success.
    const int32_t lookup = GetFileBlockEntry(archive->handle, "(attributes)", nullptr, kLookupAnyArchiveState, nullptr,
                                             nullptr, nullptr, nullptr, kAnyStoredSize);
    return lookup == kLookupNotFound || lookup == kLookupDeleted;
  }
  const uint64_t n = BlockCount(archive);
  const uint64_t s = SFileGetFileSize(file);
  // The bound limits the buffer before it is allocated: 10 entries allow at most 5128 bytes.
  bool ok = s >= 8 && s <= kMaxBytesPerEntry * n + 8 && (!checkLocality || IsFileDataLocal(file, false));
  std::vector<uint8_t> bytes;
  if (ok) {
    bytes.resize(s);
    uint32_t read = 0;
    ok = SFileReadFile(file, bytes.data(), static_cast<uint32_t>(s), &read) && read == s;
  }
  SFileCloseFile(file);
  if (!ok) return false;
  const uint32_t flags = LoadU32(bytes.data() + 4);
  uint64_t expected = 8;
  if (flags & kCrcBlock) expected += 4 * n;
  if (flags & kTimeBlock) expected += 8 * n;
  if (flags & kMd5Block) expected += 16 * n;
  uint64_t patchBytes = 0;
  // Packed flags leave out the last entry, so 10 entries take (10 + 6) / 8 = 2 bytes, against 4 *
  // 10 = 40 as words. The exact file size decides between the two.
  if (flags & kPatchBlock) patchBytes = s == expected + (n + 6) / 8 ? (n + 6) / 8 : 4 * n;
  expected += patchBytes;
  const uint32_t unknown = flags & ~0xFu;
  // Surplus bytes pass only when a flag bit above the four known ones may account for them.
  if (s < expected || (s > expected && unknown == 0)) return false;
  archive->attributesPresent |= static_cast<uint8_t>(flags & 0xF);
  const uint8_t* crc = bytes.data() + 8;
  const uint8_t* time = crc + ((flags & kCrcBlock) ? 4 * n : 0);
  const uint8_t* md5 = time + ((flags & kTimeBlock) ? 8 * n : 0);
  const uint8_t* patch = md5 + ((flags & kMd5Block) ? 16 * n : 0);
  for (uint32_t i = 0; i < n; ++i) {
    if (flags & kCrcBlock) SetBlockCRC(archive, i, LoadU32(crc + 4ull * i));
    if (flags & kTimeBlock) SetBlockFileTime(archive, i, LoadU64(time + 8ull * i));
    if (flags & kMd5Block) SetBlockMD5(archive, i, md5 + 16ull * i);
    // The packed form holds one bit per entry, the other one word per entry.
    if ((flags & kPatchBlock) && i + 1 < n) {
      const bool packed = patchBytes == (n + 6) / 8;
      SetBlockPatchFlag(archive, i, packed ? ((patch[i / 8] >> (7 - i % 8)) & 1) != 0 : LoadU32(patch + 4ull * i) != 0);
    }
  }
  for (uint32_t i = 0; i < n; ++i) SetExpectedDigestMark(archive, i, false);
  return true;
}
