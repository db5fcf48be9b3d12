// Writing the changes of a writable archive when it is released: the special
// files first, then the tables, and the header last, so that the header is
// never written over tables that failed.
#include "archive/write/WriteChanges.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/api/FileCreate.h"
#include "archive/api/FileServices.h"
#include "archive/api/UserData.h"
#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "archive/compression/SComp.h"
#include "archive/format/ArchiveHeader.h"
#include "archive/format/LittleEndian.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/WriteHandlers.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/NameList.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"
#include "archive/write/ArchiveSpace.h"
#include "archive/write/WriteBytes.h"
#include "base/hash/MD5.h"

namespace H = System_Ulvik::Header;
using System_Ulvik::StoreU32;
using System_Ulvik::StoreU64;
using System_Ulvik::Scramble::kBlockTableKey;
using System_Ulvik::Scramble::kHashTableKey;

namespace {

constexpr uint32_t kSectionHeaderSize = 12;
constexpr uint32_t kAttributesVersion = 100;

bool WriteAt(Archive* archive, const void* data, uint64_t position, uint32_t length) {
  return WriteStreamBytes(archive->DiskStream(), data, position, length);
}

// Compresses (when the archive keeps its tables compressed) and enciphers a table in place.
void PackTable(Archive* archive, std::vector<uint8_t>* data, uint32_t key) {
  // Only the 208-byte header stores table sizes; older readers take a block
  // table as 16 bytes per entry.
  if (archive->creation.tablesCompressed && archive->header.version >= 3 && !data->empty()) {
    // The packed buffer is as long as the plain table. When compression fails, the table is kept
    // as it was and only enciphered, which is no error.
    std::vector<uint8_t> packed(data->size());
    uint32_t length = static_cast<uint32_t>(packed.size());
    uint8_t needsChecksum = 0;
    const System_SComp::CompressionItem zlib{System_SComp::METHOD_ZLIB, 0};
    if (System_SComp::Compress(packed.data(), &length, &needsChecksum, data->data(),
                               static_cast<uint32_t>(data->size()), 1, &zlib)) {
      packed.resize(length);
      data->swap(packed);
    }
  }
  // Enciphering comes after compression, so a reader has to decipher first and unpack second.
  EncryptBlock(data->data(), static_cast<uint32_t>(data->size()), key);
}

// Digests a table as it is stored, after PackTable, into the header image in memory. Nothing
// reaches the disk here.
void StoreMD5(Archive* archive, uint32_t offset, const std::vector<uint8_t>& bytes) {
  Corvanta::Hash::MD5(archive->headerImage + offset, bytes.data(), bytes.size());
}

// Writes one 16-byte MD5 for each chunk of the section, the last chunk being possibly shorter.
// With chunks of 16384 and a section of 40000 bytes, n is 39999 / 16384 + 1 = 3; the last digest
// covers 7232 bytes and 48 bytes are written. A chunk size of 0 means no digests and succeeds.
bool WriteChunkDigests(Archive* archive, const std::vector<uint8_t>& section, uint64_t position) {
  const auto chunk = static_cast<uint64_t>(archive->header.rawChunkSize);
  if (chunk == 0 || section.empty()) return true;
  const uint64_t n = (section.size() - 1) / chunk + 1;
  std::vector<uint8_t> digests(16 * n);
  for (uint64_t i = 0; i < n; ++i)
    Corvanta::Hash::MD5(digests.data() + 16 * i, section.data() + i * chunk,
                        std::min<uint64_t>(chunk, section.size() - i * chunk));
  return WriteAt(archive, digests.data(), position, static_cast<uint32_t>(digests.size()));
}

// One HET or BET section: header, enciphered (maybe compressed) table, digests.
bool WriteSection(Archive* archive, std::vector<uint8_t> table, bool serialised, uint32_t magic, uint32_t key,
                  const char* serialiseFailure, const char* writeFailure, uint64_t* position, uint64_t* size,
                  uint32_t md5Offset) {
  bool ok = serialised;
  if (!ok) std::fputs(serialiseFailure, stderr);
  // Taken before PackTable, which may replace the table by a shorter one. The section header keeps
  // this plain length and is itself neither compressed nor enciphered.
  const auto plain = static_cast<uint32_t>(table.size());
  PackTable(archive, &table, key);
  std::vector<uint8_t> section(kSectionHeaderSize + table.size());
  StoreU32(section.data(), magic);
  StoreU32(section.data() + 4, 1);
  StoreU32(section.data() + 8, plain);
  std::memcpy(section.data() + kSectionHeaderSize, table.data(), table.size());
  *position = AllocateArchiveSpace(archive, section.size(), false, false);
  *size = section.size();
  if (*position == kNoArchiveSpace ||
      !WriteAt(archive, section.data(), *position, static_cast<uint32_t>(section.size()))) {
    std::fputs(writeFailure, stderr);
    ok = false;
  }
  // The digest covers the section header as well as the table. It is stored even after a failure,
  // but the false result then keeps WriteArchiveChanges from writing the header.
  StoreMD5(archive, md5Offset, section);
  if (ok && archive->header.rawChunkSize > 0) ok = WriteChunkDigests(archive, section, *position + section.size());
  return ok;
}

// Lays the entries out byte by byte, so the result doesn't depend on the machine's byte order or
// on padding. The buffer is sized by sizeof(HashEntry) but filled in steps of 16, so the two must
// stay equal.
std::vector<uint8_t> HashTableBytes(const Archive* archive) {
  std::vector<uint8_t> bytes(sizeof(HashEntry) * archive->hashes.size());
  for (size_t i = 0; i < archive->hashes.size(); ++i) {
    const HashEntry& e = archive->hashes[i];
    uint8_t* p = bytes.data() + 16 * i;
    StoreU32(p, e.check1);
    StoreU32(p + 4, e.check2);
    System_Ulvik::StoreU16(p + 8, e.locale);
    p[10] = e.platform;
    p[11] = 0;
    StoreU32(p + 12, e.blockIndex);
  }
  return bytes;
}

}  // namespace

// Picks a power of two with room for about a third more entries than there are blocks: 100 blocks
// want 133, which gives 256. The smallest table has 4 entries, the largest 2^31.
uint32_t HashTableSizeFor(uint32_t blocks) {
  // Without this case, 0xC001 blocks would want 65537 entries and double the table to 0x20000; up
  // to 0xFFFF blocks it stays at 0x10000.
  if (blocks >= 0x8000 && blocks <= 0xFFFF) return 0x10000;
  const uint64_t wanted = uint64_t{blocks} * 4 / 3;
  uint64_t size = 4;
  while (size < wanted) size *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(size, 1u << 31));
}

// The outcome of the save travels on as `serialised`, so a failure prints its line in WriteSection
// and fails the result. Position and size go straight into the header fields through the two
// pointers. WriteBetSection works the same way with its own key and digest.
bool WriteHetSection(Archive* archive) {
  std::vector<uint8_t> table(GetHetSize(archive->het));
  const bool saved = SaveHashEntryTableToBuffer(archive->het, table.data(), static_cast<uint32_t>(table.size()));
  ArchiveHeaderFields& h = archive->header;
  return WriteSection(archive, std::move(table), saved, H::kHetMagic, kHashTableKey,
                      "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
                      "*** WriteArchiveChangesNew: writing hash table failed\n", &h.hetPosition, &h.hetSize,
                      H::HET_MD5);
}

bool WriteBetSection(Archive* archive) {
  std::vector<uint8_t> table(GetBetSize(archive->bet));
  const bool saved = SaveBlockTableToBuffer(archive->bet, table.data(), static_cast<uint32_t>(table.size()));
  ArchiveHeaderFields& h = archive->header;
  return WriteSection(archive, std::move(table), saved, H::kBetMagic, kBlockTableKey,
                      "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
                      "*** WriteArchiveChangesNew: writing block table failed\n", &h.betPosition, &h.betSize,
                      H::BET_MD5);
}

// Appends the hash table and records its place in the header fields.
bool WriteHashTable(Archive* archive) {
  const uint64_t size = 16ull * archive->hashes.size();
  uint64_t position = 0;
  {
    // Only the claim on the space is made under the lock, at the plain size of 16 bytes an entry.
    // The reserve shrinks by the same amount but stops at 0, as it is unsigned.
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
    position = archive->nextFreePosition;
    archive->nextFreePosition += size;
    archive->reserve = archive->reserve > size ? archive->reserve - size : 0;
  }
  std::vector<uint8_t> bytes = HashTableBytes(archive);
  PackTable(archive, &bytes, kHashTableKey);
  if (!WriteAt(archive, bytes.data(), position, static_cast<uint32_t>(bytes.size()))) {
    std::fputs("*** WriteArchiveChanges: writing hash table failed\n", stderr);
    return false;
  }
  StoreMD5(archive, H::HASH_MD5, bytes);
  // A compressed table is shorter than the space claimed for it, so both sizes are passed on.
  AdjustArchiveEnd(archive, position, size, bytes.size(), true);
  ArchiveHeaderFields& h = archive->header;
  h.hashTablePosition = position;
  h.hashCount = static_cast<uint32_t>(archive->hashes.size());
  h.hashTableStoredSize = bytes.size();
  return true;
}

// Writes the low 32 bits of each position and reports through `needsHiBlock` whether some position
// needs more. With `append` the table goes to new space and the header fields follow it; without
// it, the table is written over the old one and those fields stay as they are.
bool WriteBlockTable(Archive* archive, bool* needsHiBlock, bool append) {
  *needsHiBlock = false;
  const auto count = static_cast<uint32_t>(archive->blocks.size());
  const uint64_t size = 16ull * count;
  ArchiveHeaderFields& h = archive->header;
  uint64_t position = h.blockTablePosition;
  if (append) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
    position = archive->nextFreePosition;
    archive->nextFreePosition += size;
  }
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = archive->blocks[i];
    // An entry without a place is stored as 0. A position of 0x123456780 is stored as 0x23456780,
    // and its upper part, 1, is left for WriteHiBlockTable.
    const uint64_t entryPosition = e.position == System_Ulvik::kUnplaced ? 0 : e.position;
    if (entryPosition >> 32) *needsHiBlock = true;
    uint8_t* p = bytes.data() + 16 * i;
    StoreU32(p, static_cast<uint32_t>(entryPosition));
    StoreU32(p + 4, static_cast<uint32_t>(e.storedSize));
    StoreU32(p + 8, static_cast<uint32_t>(e.fileSize));
    StoreU32(p + 12, e.flags);
  }
  PackTable(archive, &bytes, kBlockTableKey);
  // Writing in place must not run past the old table into whatever follows it.
  if (!append && h.blockTableStoredSize < bytes.size()) return false;
  if (!WriteAt(archive, bytes.data(), position, static_cast<uint32_t>(bytes.size()))) {
    std::fputs("*** WriteArchiveChanges: writing block table failed\n", stderr);
    return false;
  }
  if (append) {
    StoreMD5(archive, H::BLOCK_MD5, bytes);
    AdjustArchiveEnd(archive, position, size, bytes.size(), true);
    h.blockTablePosition = position;
    h.blockCount = count;
    h.blockTableStoredSize = bytes.size();
    // The archive now ends behind this table. WriteHiBlockTable moves the end again if it appends,
    // so it has to run after this.
    h.archiveSize = position + bytes.size();
  }
  if (*needsHiBlock && h.version == 0) {
    std::fputs("*** WriteBlockTable: archive is unable to support 64 bit offsets\n", stderr);
    return false;
  }
  return true;
}

// Stores bits 32 to 47 of each position, two bytes an entry, in the order of the block table, so
// an entry's two halves share an index. This table is neither compressed nor enciphered.
bool WriteHiBlockTable(Archive* archive, bool append) {
  const auto count = static_cast<uint32_t>(archive->blocks.size());
  std::vector<uint8_t> bytes(2ull * count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t position = archive->blocks[i].position == System_Ulvik::kUnplaced ? 0 : archive->blocks[i].position;
    System_Ulvik::StoreU16(bytes.data() + 2 * i, static_cast<uint16_t>(position >> 32));
  }
  ArchiveHeaderFields& h = archive->header;
  uint64_t position = h.hiBlockPosition;
  if (append) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
    position = archive->nextFreePosition;
    archive->nextFreePosition += bytes.size();
  } else if (h.hiBlockStoredSize < bytes.size()) {
    return false;
  }
  if (!WriteAt(archive, bytes.data(), position, static_cast<uint32_t>(bytes.size()))) {
    std::fputs("*** WriteArchiveChanges: writing extended block table failed\n", stderr);
    return false;
  }
  if (append) {
    StoreMD5(archive, H::HI_BLOCK_MD5, bytes);
    h.hiBlockPosition = position;
    h.hiBlockStoredSize = bytes.size();
    h.archiveSize = position + bytes.size();
  }
  return true;
}

// Refreshes the tables where they already lie. It fails when they have outgrown their old space,
// which only the append path of WriteArchiveChanges can solve.
bool WriteArchiveBlockTable(Archive* archive) {
  bool needsHiBlock = false;
  if (!WriteBlockTable(archive, &needsHiBlock, false)) return false;
  if (needsHiBlock && !WriteHiBlockTable(archive, false)) return false;
  System_Ulvik::FileStream* disk = archive->DiskStream();
  return disk != nullptr && disk->Flush();
}

void ResetTablePositions(Archive* archive) {
  ArchiveHeaderFields& h = archive->header;
  // Header positions count from the header, the archive end from the stream start.
  const uint64_t end = archive->archiveEnd - archive->headerOffset;
  h.hashTablePosition = h.blockTablePosition = h.archiveSize = end;
  h.hiBlockPosition = 0;
}

namespace {

// Creates a special file and writes its pieces one after the other; each
// failed piece prints its line and the rest are still written.
bool WriteSpecialFile(Archive* archive, const char* name, const std::vector<std::vector<uint8_t>>& pieces,
                      const char* const* failures, const char* createFailure) {
  // The full size is needed before the first piece is written, because the file is created with
  // it. Sizes beyond 32 bits are refused before anything is created.
  uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  ArchiveFileHandle* file = nullptr;
  if (total > UINT32_MAX ||
      !SFileCreateFile(archive->handle, name, static_cast<uint32_t>(total), kCreateCompressed, &file)) {
    std::fputs(createFailure, stderr);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // `failures` runs parallel to `pieces`, so an empty piece is skipped but still keeps its
    // index.
    if (pieces[i].empty()) continue;
    uint32_t written = 0;
    if (!SFileWriteFile(file, pieces[i].data(), static_cast<uint32_t>(pieces[i].size()), &written)) {
      std::fputs(failures[i], stderr);
      ok = false;
    }
  }
  // Completing the file writes its sector table; a failure there fails the file.
  if (!file->stream->Flush()) ok = false;
  SFileCloseFile(file);
  return ok;
}

}  // namespace

// Leaves the text in `text` as well as in the archive, because WriteArchiveChanges builds the HET
// table from the same names. Without a name list the text is empty and an empty listfile is
// created.
bool WriteListfile(Archive* archive, std::string* text) {
  text->clear();
  if (archive->nameList != nullptr) {
    SortNameList(archive->nameList);
    text->reserve(260 * archive->nameList->size());
    for (const NameListEntry& entry : *archive->nameList) {
      if (entry.blockIndex == kSpecialBlock || entry.name == nullptr) continue;
      *text += entry.name;
      *text += "\r\n";
    }
  }
  const char* failures[] = {"*** WriteArchiveChanges: writing listfile failed\n"};
  return WriteSpecialFile(archive, "(listfile)", {std::vector<uint8_t>(text->begin(), text->end())}, failures,
                          "*** WriteArchiveChanges: creating listfile failed\n");
}

bool WriteListfile(Archive* archive) {
  std::string text;
  return WriteListfile(archive, &text);
}

bool WriteAttributeFile(Archive* archive) {
  const auto n = static_cast<uint32_t>(archive->blocks.size());
  // CRCs, times and MD5s get one entry more than there are blocks, and that last one stays zero.
  // The patch flags take one bit a block, rounded up to whole bytes.
  std::vector<uint8_t> header(8), crcs(4ull * (n + 1)), times(8ull * (n + 1)), md5s(16ull * (n + 1)),
      patch((n + 7) / 8);
  uint32_t flags = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const BlockEntry& e = archive->blocks[i];
    StoreU32(crcs.data() + 4 * i, e.crc32);
    StoreU64(times.data() + 8 * i, e.fileTime);
    std::memcpy(md5s.data() + 16 * i, e.md5, 16);
    if (e.crc32 != 0) flags |= 1;
    if (e.fileTime != 0) flags |= 2;
    if (std::any_of(e.md5, e.md5 + 16, [](uint8_t b) { return b != 0; })) flags |= 4;
    if (e.patchFlag) {
      // Bits are counted from the top of each byte: block 10 sets 0x80 >> 2 = 0x20 in byte 1.
      patch[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      flags |= 8;
    }
  }
  // With no attribute set on any block the file is left out, and that counts as success.
  if (flags == 0) return true;
  StoreU32(header.data(), kAttributesVersion);
  StoreU32(header.data() + 4, flags);
  // The header's flags tell which blocks follow, so the pieces must be added in the order of the
  // bits. With 3 blocks and only times set, flags is 2 and the file holds 8 + 8 * 4 = 40 bytes.
  std::vector<std::vector<uint8_t>> pieces{header};
  std::vector<const char*> failures{"*** WriteAttributeFile: writing attributes file header failed\n"};
  if (flags & 1) {
    pieces.push_back(crcs);
    failures.push_back("*** WriteAttributeFile: writing attributes file CRC block failed\n");
  }
  if (flags & 2) {
    pieces.push_back(times);
    failures.push_back("*** WriteAttributeFile: writing attributes file time block failed\n");
  }
  if (flags & 4) {
    pieces.push_back(md5s);
    failures.push_back("*** WriteAttributeFile: writing attributes file MD5 block failed\n");
  }
  if (flags & 8) {
    pieces.push_back(patch);
    failures.push_back("*** WriteAttributeFile: writing attributes file deltaFlag block failed\n");
  }
  return WriteSpecialFile(archive, "(attributes)", pieces, failures.data(),
                          "*** WriteAttributeFile: creating attributes file failed\n");
}

namespace {

// Drops block entries that hold nothing and renumbers the hash entries.
void CompactBlockTable(Archive* archive) {
  // Maps old block indices to new ones, with UINT32_MAX for dropped blocks. If the middle one of
  // three blocks is empty, the map is 0, UINT32_MAX, 1: a hash entry for block 2 then points to 1,
  // and one for block 1 becomes deleted.
  std::vector<uint32_t> mapping(archive->blocks.size(), UINT32_MAX);
  std::vector<BlockEntry> kept;
  for (uint32_t i = 0; i < archive->blocks.size(); ++i) {
    const BlockEntry& e = archive->blocks[i];
    // An entry without the exists flag still stays while it has a stored size.
    if ((e.flags & BLOCK_EXISTS) || e.storedSize != 0) {
      mapping[i] = static_cast<uint32_t>(kept.size());
      kept.push_back(e);
    }
  }
  archive->blocks.swap(kept);
  archive->header.blockCount = static_cast<uint32_t>(archive->blocks.size());
  for (HashEntry& hash : archive->hashes) {
    // Values from kHashEntryDeleted upwards are markers, not block indices, and must not be looked
    // up in the map.
    if (hash.blockIndex >= kHashEntryDeleted) continue;
    // An entry of a file never completed goes with its block.
    hash.blockIndex = hash.blockIndex < mapping.size() && mapping[hash.blockIndex] != UINT32_MAX
                          ? mapping[hash.blockIndex]
                          : kHashEntryDeleted;
  }
  if (archive->nameList != nullptr)
    for (NameListEntry& entry : *archive->nameList)
      if (entry.blockIndex != kSpecialBlock)
        entry.blockIndex = entry.blockIndex < mapping.size() ? mapping[entry.blockIndex] : kSpecialBlock;
  // What was built on the old indices no longer holds, so the content index is marked as not
  // built.
  archive->contentIndexBuilt = false;
  ++archive->nameSourceChanges;
}

// Runs both before and after the tables are built in WriteArchiveChanges. Clearing the pointers
// keeps a table from being freed twice.
void FreeBitPacked(Archive* archive) {
  FreeHet(archive->het);
  FreeBet(archive->bet);
  archive->het = nullptr;
  archive->bet = nullptr;
  ++archive->nameSourceChanges;
}

}  // namespace

// Carries out the whole change in the one order that works: compact the blocks, write the special
// files, which add blocks of their own, then size and write the tables, and the header after them.
// `ok` guards each stage, so after a failure the later writes are skipped and the old header stays
// on disk. The closing steps, from the archive end to the name list, run either way.
bool WriteArchiveChanges(Archive* archive) {
  // Held to the end. The table writers take allocationMutex inside it, so code that needs both
  // must take this one first.
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  archive->searchLocale = 0;
  archive->searchPlatform = 0;
  archive->checksumFlags = 1;
  BuildFreeSpaceMap(archive);
  CompactBlockTable(archive);
  // Bit-packed tables are built afresh from the classic ones below.
  FreeBitPacked(archive);
  // A change one of whose files could not be written is not made at all.
  bool ok = !archive->fileWriteFailed;
  if (!ok) std::fputs("*** WriteArchiveChanges: a file of this change could not be written\n", stderr);
  std::string listfile;
  // The listfile goes first, so that its block is already counted when the attributes are
  // gathered.
  ok = ok && WriteListfile(archive, &listfile) && WriteAttributeFile(archive);
  ArchiveHeaderFields& h = archive->header;
  if (ok) {
    // A rehash fails only when a stored name is not known; the old table then stays.
    const bool rehashed = RehashTable(archive, HashTableSizeFor(static_cast<uint32_t>(archive->blocks.size())));
    // Cleared up front, so an archive for which no bit-packed tables are written doesn't keep
    // pointing at old ones.
    h.hetPosition = h.betPosition = h.hetSize = h.betSize = 0;
    // An unknown name, an old version, an empty listfile or a failed build leaves the archive with
    // its classic tables only, and the change goes on. Once both are built, a failed write does
    // fail the change.
    if (rehashed && h.version > 1 && !listfile.empty() && BuildBetFromBlocks(archive, false) &&
        BuildHetFromListfile(archive, listfile.data(), static_cast<uint32_t>(listfile.size()), false)) {
      ok = WriteHetSection(archive) && WriteBetSection(archive);
    }
    FreeBitPacked(archive);
  }
  if (ok) {
    bool needsHiBlock = false;
    ok = WriteHashTable(archive) && WriteBlockTable(archive, &needsHiBlock, true);
    // Archives whose positions fit in 32 bits have no extended table. These fields are cleared
    // before the call below, which fills them again when it writes one.
    h.hiBlockPosition = 0;
    h.hiBlockStoredSize = 0;
    if (ok && needsHiBlock) ok = WriteHiBlockTable(archive, true);
  }
  // The user data may have been written at any time before.
  if (ok && !WriteUserDataDigests(archive)) {
    std::fputs("*** WriteArchiveChanges: writing user data digests failed\n", stderr);
    ok = false;
  }
  if (ok && !WriteArchiveHeader(archive)) {
    std::fputs("*** WriteArchiveChanges: writing archive header failed\n", stderr);
    ok = false;
  }
  System_Ulvik::FileStream* disk = archive->DiskStream();
  if (ok && archive->creation.truncate && disk != nullptr) {
    System_Ulvik::IORequest request;
    request.code = System_Ulvik::IO_SET_SIZE;
    // The file is not cut below the minimum size: an archive of 0x3000 bytes with a minimum of
    // 0x10000 gives a file of 0x10000.
    request.offset = std::max(h.archiveSize, archive->creation.minimumFileSize);
    ok = System_Ulvik::SendRequest(disk, &request);
  }
  // Comes after the header and the change of size, so that both are covered by the flush.
  if (ok && disk != nullptr && !disk->Flush()) {
    std::fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
    ok = false;
  }
  // Turns the header-relative size back into a position from the stream start, the reverse of
  // ResetTablePositions: 0x200 + 0x1000 = 0x1200.
  archive->archiveEnd = archive->headerOffset + h.archiveSize;
  ReleaseNameList(archive);
  // The names are cleared only when no user is left after the release above; otherwise someone may
  // still be reading the list.
  if (archive->nameListUsers > 0) {
    std::fputs("*** WriteArchiveChanges: listfile was Acquired more than Released\n", stderr);
  } else if (archive->nameList != nullptr) {
    archive->nameList->clear();
    archive->nameListKept = false;
  }
  return ok;
}
