// Loading the classic hash, block and hi-block tables and the HET and BET
// sections. Every size and position comes from the archive file: each is
// checked against the file and the width it must fit before it is used.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "archive/compression/SComp.h"
#include "archive/format/ArchiveHeader.h"
#include "archive/format/LittleEndian.h"
#include "archive/format/RepairRange.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/BlockEntry.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"
#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/log/perfile/PerFileLog.h"
#include "base/streaming/locality/ArchiveLocality.h"

namespace Header = System_Ulvik::Header;
using System_Ulvik::Scramble::kBlockTableKey;
using System_Ulvik::Scramble::kHashTableKey;

namespace {

// The magic is at byte 0 of the section header and the plain size at byte 8.
constexpr uint32_t kSectionHeaderSize = 12;
// Largest plain table per byte of archive file (deflate's greatest ratio),
// with a floor for small files. Refusing beyond it keeps a damaged count from
// asking for gigabytes.
constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kMinPlainLimit = 1u << 20;

// Bytes available after the header: the disk stream's base offset is the
// header, so its size is already counted from there.
uint64_t Available(Archive* archive) {
  uint64_t size = 0;
  System_Ulvik::FileStream* disk = archive->DiskStream();
  // Without a stream or a size the answer is 0, so RangeInFile then refuses every range that isn't
  // empty.
  return disk != nullptr && disk->GetSize(&size) ? size : 0;
}

bool PlainSizeAllowed(Archive* archive, uint64_t plain) {
  // A file of 1,000 bytes would allow 1,032,000, so the floor of 1,048,576 applies; one of 2,000
  // bytes allows 2,064,000. Callers narrow the size to 32 bits afterwards, hence the second bound.
  const uint64_t limit = std::max(kMinPlainLimit, Available(archive) * kMaxExpansion);
  return plain <= UINT32_MAX && plain <= limit;
}

// The bytes of every open archive: all that a delta's content can be made of
// (its patch here, its base in one of the others).
uint64_t OpenArchiveBytes() {
  uint64_t total = 0;
  ArchiveLibraryState* library = GetLibraryState();
  for (const ArchiveSlot& slot : library->slots) {
    const uint64_t handle = slot.handle.load();
    if (handle == 0) continue;
    // The archive may be gone between reading the handle and asking for it, so null is skipped.
    // Each pointer obtained is paired with ReleaseArchive.
    if (Archive* open = GetArchivePtr(handle, true)) {
      total += Available(open);
      ReleaseArchive(open);
    }
  }
  return total;
}

}  // namespace

// Stored bytes must fit the file in every case. Plain data must fit it too, since nothing expands
// it; compressed data may grow up to the expansion limit. For a delta the limit is taken from all
// open archives together, because its base may lie in another one.
bool EntrySizesAllowed(Archive* archive, uint64_t storedSize, uint64_t fileSize, uint32_t flags) {
  const uint64_t available = Available(archive);
  if (storedSize > available) return false;
  if (!(flags & BLOCK_COMPRESSION_MASK) && !(flags & BLOCK_DELTA_MASK)) return fileSize <= available;
  // The maximum keeps this archive's own size as the least source, even if the library's total
  // comes out smaller.
  const uint64_t source = (flags & BLOCK_DELTA_MASK) ? std::max(available, OpenArchiveBytes()) : available;
  return fileSize <= std::max(kMinPlainLimit, source * kMaxExpansion);
}

namespace {

bool RangeInFile(Archive* archive, uint64_t position, uint64_t length) {
  const uint64_t available = Available(archive);
  // Testing position first keeps the subtraction from wrapping, which position + length could do
  // with damaged values. The 32-bit bound lets callers cast the length for the read.
  return length <= UINT32_MAX && position <= available && length <= available - position;
}

// Before version 3 there is no digest to compare, and null makes ReadSectionChecked accept the
// bytes as read. Otherwise the pointer leads into the archive's own header image and isn't to be
// freed.
const uint8_t* HeaderMD5(const Archive* archive, uint32_t offset) {
  return archive->header.version >= 3 ? archive->headerImage + offset : nullptr;
}

bool StreamedRangeLocal(Archive* archive, uint64_t position, uint64_t length) {
  // Archives not opened as streamed count as fully present. For the others, table positions are
  // relative to the header, while the locality test wants offsets in the whole file, so
  // headerOffset is added.
  if (!(archive->openFlags & ARCHIVE_OPEN_STREAMED)) return true;
  return IsArchiveRangeLocal(archive->DiskStream(), archive->headerOffset + position, length);
}

// Leaves the archive with empty tables instead of half-loaded ones before the error is reported.
void FailNotLocal(Archive* archive) {
  MarkTablesEmpty(archive, 1);
  Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
}

// Reads, deciphers and (when stored smaller than plain) decompresses one
// table into `plain`, which has the plain size.
bool LoadTable(Archive* archive, uint64_t position, uint64_t stored, uint8_t* plain, uint32_t plainSize, uint32_t key,
               const uint8_t* md5) {
  // A stored size above the plain size is refused: compressed tables are expected to be smaller,
  // and equal sizes mean no compression at all.
  if (stored == 0 || stored > plainSize || !RangeInFile(archive, position, stored)) return false;
  const auto storedSize = static_cast<uint32_t>(stored);
  if (storedSize == plainSize) {
    // The digest covers the bytes as stored, so it is checked before they are deciphered in place.
    if (!ReadSectionChecked(archive, plain, position, storedSize, md5)) return false;
    DecryptBlock(plain, storedSize, key);
    return true;
  }
  std::vector<uint8_t> scratch(storedSize);
  if (!ReadSectionChecked(archive, scratch.data(), position, storedSize, md5)) return false;
  DecryptBlock(scratch.data(), storedSize, key);
  uint32_t length = plainSize;
  // An exact length is required because a shorter result would leave the end of the table as it
  // was before the call, looking like real entries.
  return System_SComp::Decompress(plain, &length, scratch.data(), storedSize) && length == plainSize;
}

bool LoadHashTable(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  // The product needs 64 bits: a count of 0x10000000 times 16 bytes would be 0 in 32 bits and pass
  // the size check.
  const uint64_t plain = uint64_t{h.hashCount} * sizeof(HashEntry);
  if (!PlainSizeAllowed(archive, plain)) return false;
  archive->hashes.assign(h.hashCount, HashEntry{});
  if (!LoadTable(archive, h.hashTablePosition, h.hashTableStoredSize,
                 reinterpret_cast<uint8_t*>(archive->hashes.data()), static_cast<uint32_t>(plain), kHashTableKey,
                 HeaderMD5(archive, Header::HASH_MD5)))
    return false;
  if (h.hashTableStoredSize != plain) archive->creation.tablesCompressed = 1;
  for (HashEntry& entry : archive->hashes) {
    entry.reserved = 0;
    // An index into nowhere would be followed by every lookup; deleted
    // entries, as other writers leave them, are stepped over instead.
    if (entry.blockIndex < kHashEntryDeleted && entry.blockIndex >= h.blockCount) return false;
  }
  return true;
}

// Widens the stored 32-bit entries into BlockEntry. Times, checksums and digests have no classic
// counterpart and stay zero. Positions are only the low 32 bits until LoadHiBlockTable adds the
// rest, so that one must run afterwards.
bool LoadBlockTable(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  const uint64_t plain = uint64_t{h.blockCount} * sizeof(ClassicBlockEntry);
  if (!PlainSizeAllowed(archive, plain)) return false;
  std::vector<ClassicBlockEntry> classic(h.blockCount);
  if (!LoadTable(archive, h.blockTablePosition, h.blockTableStoredSize, reinterpret_cast<uint8_t*>(classic.data()),
                 static_cast<uint32_t>(plain), kBlockTableKey, HeaderMD5(archive, Header::BLOCK_MD5)))
    return false;
  archive->blocks.assign(h.blockCount, BlockEntry{});
  archive->deleteMarkerStores = 0;
  for (uint32_t i = 0; i < h.blockCount; ++i) {
    BlockEntry& entry = archive->blocks[i];
    entry.position = classic[i].position;
    entry.storedSize = classic[i].storedSize;
    entry.fileSize = classic[i].fileSize;
    entry.flags = classic[i].flags;
    NoteBlockStored(archive, entry.flags);
  }
  return true;
}

bool LoadHiBlockTable(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  // Two bytes per block, in block order. Unlike the other two classic tables, this one is neither
  // enciphered nor compressed.
  const uint64_t length = 2ull * h.blockCount;
  if (!RangeInFile(archive, h.hiBlockPosition, length)) return false;
  std::vector<uint8_t> high(length);
  if (!ReadSectionChecked(archive, high.data(), h.hiBlockPosition, static_cast<uint32_t>(length),
                          HeaderMD5(archive, Header::HI_BLOCK_MD5)))
    return false;
  // A high part of 0x0001 and a low part of 0x2000 give position 0x100002000. ORing works because
  // LoadBlockTable left the upper half zero.
  for (uint32_t i = 0; i < h.blockCount; ++i)
    archive->blocks[i].position |= uint64_t{System_Ulvik::LoadU16(&high[2 * i])} << 32;
  return true;
}

// A HET or BET section: its 12-byte header, then the enciphered (and maybe
// compressed) table data. Gives the plain table data.
bool LoadSection(Archive* archive, uint64_t position, uint64_t size, uint32_t magic, uint32_t key, const uint8_t* md5,
                 std::vector<uint8_t>* data, bool* compressed) {
  // Position 0 is the archive header itself, so it can't hold a section. The minimum size keeps
  // the payload size below from wrapping.
  if (position == 0 || size < kSectionHeaderSize || !RangeInFile(archive, position, size)) return false;
  std::vector<uint8_t> section(size);
  // The digest spans the section header and the payload as stored, so this comes before
  // deciphering.
  if (!ReadSectionChecked(archive, section.data(), position, static_cast<uint32_t>(size), md5)) return false;
  // The section header is not enciphered, so a wrong magic is found before any deciphering is
  // done.
  if (System_Ulvik::LoadU32(section.data()) != magic) return false;
  const uint32_t plainSize = System_Ulvik::LoadU32(section.data() + 8);
  const auto payloadSize = static_cast<uint32_t>(size - kSectionHeaderSize);
  uint8_t* payload = section.data() + kSectionHeaderSize;
  DecryptBlock(payload, payloadSize, key);
  *compressed = payloadSize != plainSize;
  // An uncompressed payload needs no expansion check, as RangeInFile already held it to the size
  // of the file.
  if (!*compressed) {
    data->assign(payload, payload + payloadSize);
    return true;
  }
  if (payloadSize > plainSize || !PlainSizeAllowed(archive, plainSize)) return false;
  data->resize(plainSize);
  uint32_t length = plainSize;
  return System_SComp::Decompress(data->data(), &length, payload, payloadSize) && length == plainSize;
}

// On failure a BET may already hang on the archive without a HET; LoadAllTables frees whatever is
// left. A HET alone would be useless, because its lookups compare hash2 from the BET.
bool LoadHetBet(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  if (!StreamedRangeLocal(archive, h.betPosition, h.betSize) || !StreamedRangeLocal(archive, h.hetPosition, h.hetSize))
    return false;
  std::vector<uint8_t> data;
  bool compressed = false;
  if (!LoadSection(archive, h.betPosition, h.betSize, Header::kBetMagic, kBlockTableKey,
                   HeaderMD5(archive, Header::BET_MD5), &data, &compressed))
    return false;
  archive->bet = LoadBet(data.data(), static_cast<uint32_t>(data.size()), archive->openFlags);
  if (archive->bet == nullptr) return false;
  if (!LoadSection(archive, h.hetPosition, h.hetSize, Header::kHetMagic, kHashTableKey,
                   HeaderMD5(archive, Header::HET_MD5), &data, &compressed))
    return false;
  archive->het = LoadHet(data.data(), static_cast<uint32_t>(data.size()));
  if (archive->het == nullptr) return false;
  if (compressed) archive->creation.tablesCompressed = 1;
  return true;
}

bool LoadClassic(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  if (archive->openFlags & ARCHIVE_OPEN_STREAMED) {
    const uint64_t hashSpan =
        h.blockTablePosition > h.hashTablePosition ? h.blockTablePosition - h.hashTablePosition : 0;
    // Locality is tested for all the tables before the first read, so a streamed archive fails as
    // not local instead of being reported as unreadable.
    if (!StreamedRangeLocal(archive, h.hashTablePosition, hashSpan) ||
        !StreamedRangeLocal(archive, h.blockTablePosition, h.blockTableStoredSize) ||
        (h.hiBlockPosition != 0 && !StreamedRangeLocal(archive, h.hiBlockPosition, 2ull * h.blockCount))) {
      FailNotLocal(archive);
      return false;
    }
  }
  const char* failure = nullptr;
  // The order matters: the hi-block table changes entries that LoadBlockTable creates. The chain
  // stops at the first failure, and the archive then ends up with empty tables, even if the
  // earlier ones loaded well.
  if (!LoadHashTable(archive))
    failure = "archive hash table";
  else if (!LoadBlockTable(archive))
    failure = "archive block table";
  else if (h.hiBlockPosition != 0 && !LoadHiBlockTable(archive))
    failure = "extended block table";
  if (failure == nullptr) return true;
  std::fprintf(stderr, "Unable to read %s: \"%s\"\n", failure, archive->name);
  MarkTablesEmpty(archive, 1);
  return false;
}

}  // namespace

// A write-backup open overrides the HET/BET request, so such archives get the classic tables.
bool WantsHetBet(const Archive* archive) {
  return (archive->openFlags & ARCHIVE_OPEN_HET_BET) && !(archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP);
}

// Tries the HET and BET first where the version and open flags allow, then the classic tables.
// Data that isn't local yet ends the attempt with an error, while a damaged HET or BET falls back
// to the classic tables. Each failure leaves empty tables behind, not partial ones.
bool LoadAllTables(Archive* archive) {
  const ArchiveHeaderFields& h = archive->header;
  if (h.hashCount == 0 || h.blockCount == 0) {
    std::fprintf(stderr, "Unable to read archive hash/block table: \"%s\"\n", archive->name);
    MarkTablesEmpty(archive, 1);
    return false;
  }
  if (h.version > 1 && WantsHetBet(archive)) {
    // LoadHetBet makes the same test but only returns false; asking here keeps missing data apart
    // from damaged data, which would lead to the fallback.
    if ((archive->openFlags & ARCHIVE_OPEN_STREAMED) && (!StreamedRangeLocal(archive, h.betPosition, h.betSize) ||
                                                         !StreamedRangeLocal(archive, h.hetPosition, h.hetSize))) {
      FailNotLocal(archive);
      return false;
    }
    if (LoadHetBet(archive)) {
      // From here on the HET and BET are the only tables, so the classic copies are dropped.
      FreeClassicBlocks(archive);
      FreeClassicHashes(archive);
      return true;
    }
    // LoadHetBet may have stopped after creating the BET. The pointers are cleared as well, so
    // nothing uses or frees the tables again.
    FreeBet(archive->bet);
    FreeHet(archive->het);
    archive->bet = nullptr;
    archive->het = nullptr;
  }
  return LoadClassic(archive);
}

bool ReadStreamBytes(ArchiveFileHandle* file, void* buffer, uint64_t position, uint32_t length, uint32_t* count) {
  *count = 0;
  if (file == nullptr || file->stream == nullptr) return false;
  // Read takes the wanted length in this variable and gives back the number of bytes read, which
  // the caller gets even if the read fails.
  uint32_t done = length;
  const bool ok = file->stream->Read(buffer, position, &done);
  *count = done;
  return ok;
}

// A short read fails outright. Without a chunk size in the header or without a digest, the bytes
// are accepted as read. A digest mismatch goes to HandleLoadAndVerify unless repair is disabled.
bool ReadSectionChecked(Archive* archive, void* buffer, uint64_t position, uint32_t length, const uint8_t* md5) {
  uint32_t count = 0;
  if (!ReadStreamBytes(archive->stream, buffer, position, length, &count) || count != length) return false;
  if (archive->header.rawChunkSize <= 0 || md5 == nullptr) return true;
  if (Corvanta::Hash::MD5(buffer, length) == *reinterpret_cast<const Corvanta::Hash::MD5Digest*>(md5)) return true;
  if (IsRepairDisabled()) return false;
  return HandleLoadAndVerify(archive, buffer, position, length, md5);
}

// Marks the damaged range for repair, then reads it again up to three times until the digest
// matches. Only a true result means the buffer holds verified bytes; after false it may hold those
// of the last attempt.
bool HandleLoadAndVerify(Archive* archive, void* buffer, uint64_t position, uint32_t length, const uint8_t* md5) {
  const char* file = RepairDisplayName(archive);
  Corvanta::Log::Printf(0, kRepairLogName, "Detected Ulvik B/H table error: file = %s, offset = %lld, length = %d\n",
                        file, static_cast<long long>(position), static_cast<int>(length));
  // The range to repair is given in whole-file offsets, while the reads below use the position
  // relative to the header.
  if (!MarkArchiveRangeForRepair(archive, archive->headerOffset + position, length)) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t count = 0;
    // A short read uses up an attempt like a mismatch does, but adds no error text, as there is no
    // full section to compute a digest from.
    if (ReadStreamBytes(archive->stream, buffer, position, length, &count) && count == length) {
      const Corvanta::Hash::MD5Digest computed = Corvanta::Hash::MD5(buffer, length);
      if (std::memcmp(computed.data(), md5, 16) == 0) {
        Corvanta::Log::Printf(0, kRepairLogName,
                              "Successfully re-read and verify the bad section: file = %s, offset = %lld, "
                              "length = %d\n",
                              file, static_cast<long long>(position), static_cast<int>(length));
        return true;
      }
      // 32 hex digits for 16 bytes, plus the terminator.
      char expected[33], actual[33];
      Corvanta::Hash::DigestToHex(md5, expected, sizeof expected);
      Corvanta::Hash::DigestToHex(computed.data(), actual, sizeof actual);
      Corvanta::Ulvik::PushErrorText(SFILE_ERROR_FILE_INVALID, "%s - fail md5 verification %s %s",
                                     "HandleLoadAndVerify", expected, actual);
    }
    Corvanta::Log::Printf(0, kRepairLogName,
                          "Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", file,
                          static_cast<long long>(position), static_cast<int>(length));
  }
  return false;
}

// Turns the archive into one that contains nothing but still counts as loaded. Callers here pass a
// count of 1, which leaves one empty hash entry instead of a table with no entries.
void MarkTablesEmpty(Archive* archive, uint32_t hashCount) {
  FreeClassicBlocks(archive);
  FreeBet(archive->bet);
  FreeHet(archive->het);
  archive->bet = nullptr;
  archive->het = nullptr;
  archive->header.blockCount = 0;
  HashEntry empty;
  // All ones makes blockIndex equal kHashEntryEmpty, so a probe ends at the first entry it looks
  // at.
  std::memset(&empty, 0xFF, sizeof empty);
  archive->hashes.assign(hashCount, empty);
  archive->header.hashCount = hashCount;
  archive->contentIndex.clear();
  // With no blocks left, the cleared index is already complete.
  archive->contentIndexBuilt = true;
  archive->tablesLoaded = true;
  ++archive->nameSourceChanges;
}

// Everything counts as local while streaming isn't started, for an empty range, and for a file
// without a storage entry. An entry that has no partial file counts as not local.
bool IsArchiveRangeLocal(const System_Ulvik::FileStream* source, uint64_t offset, uint64_t length) {
  if (!Corvanta::Streaming::IsStreamingStarted()) return true;
  Corvanta::Storage::StorageEntry* entry = Corvanta::Storage::StorageHandle::Find(source ? source->osFile : nullptr);
  bool local = true;
  // The entry's test takes the lock the storage thread writes the bitfield under.
  if (length != 0 && entry != nullptr)
    local = entry->GetPartialFile() != nullptr && entry->IsRangeLocal(offset, length);
  // This runs on every path after Find, including the one where no entry was found, so the entry
  // isn't kept held.
  Corvanta::Storage::StorageHandle::ReleaseEntry(entry);
  return local;
}
