// Adding, removing and copying files of an archive open for writing.
#include "archive/api/FileCreate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/cipher/NameHash.h"
#include "archive/format/ArchiveHeader.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/FileAccessors.h"
#include "archive/io/WriteHandlers.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/DiskPath.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/lookup/NameList.h"
#include "archive/tables/Tables.h"
#include "archive/write/ArchiveSpace.h"
#include "archive/write/WriteCacheBackup.h"
#include "archive/write/WriteChanges.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"

using Corvanta::Ulvik::ArchiveLock;
using Corvanta::Ulvik::ReportError;

namespace {

constexpr uint32_t kMaxName = 1024;
constexpr uint32_t kCopyStep = 131072;
constexpr uint32_t kOpenWrite = 0x4;
// Leaves the digest-taking layer out of a new file's stack. OpenNewFileStream acts on it and then
// takes it out of the flags it passes on.
constexpr uint32_t kNoAttributesLayer = 0x400;
constexpr uint32_t kLockLayerOption = 0x20;

// A disk file under the base path (relative names) for reading and writing.
bool CreateDiskFile(const char* name, uint32_t options, ArchiveFileHandle** file) {
  char path[kMaxName];
  ToDiskPath(name, path, sizeof path);
  std::string full = path;
  if (!Corvanta::File::IsAbsolutePath(path)) {
    char base[260];
    {
      std::lock_guard<Corvanta::Lock::Mutex> hold(*SFileGetSettingsMutex());
      std::snprintf(base, sizeof base, "%s", SFileGetSettings()->basePath);
    }
    char joined[kMaxName];
    Corvanta::Path::Combine(joined, sizeof joined, base, path);
    ToDiskPath(joined, joined, sizeof joined);
    full = joined;
  }
  const size_t slash = full.rfind('/');
  if (slash != std::string::npos && slash > 0)
    Corvanta::File::CreateDirectory(full.substr(0, slash).c_str(), true, false);
  uint32_t stack = System_Ulvik::IOSTACK_OS_FILE;
  if (options & kLockLayerOption) stack |= System_Ulvik::IOSTACK_LOCKED;
  System_Ulvik::FileStream* stream =
      System_Ulvik::FileStream::Open(stack, full.c_str(), static_cast<uint32_t>(Corvanta::File::MODE_UPDATE_NEW));
  if (stream == nullptr) {
    SFileSetLastError(SFILE_ERROR_FILE_INVALID);
    return false;
  }
  *file = new ArchiveFileHandle{stream};
  return true;
}

// Builds the layers for a file being written and opens them on a block entry that already exists.
// A blockIndex of -1 stands for a file without a table entry, as the compressor uses it. Null
// means failure, with the stream already given up.
System_Ulvik::FileStream* OpenNewFileStream(Archive* archive, const char* name, const System_Ulvik::StreamEntry& entry,
                                            int32_t blockIndex, uint32_t options) {
  uint32_t stack = System_Ulvik::IOSTACK_ARCHIVE_FILE;
  if (options & kLockLayerOption) stack |= System_Ulvik::IOSTACK_LOCKED;
  if (entry.flags & kCreatePatchFile) stack |= System_Ulvik::IOSTACK_DELTA;
  // New files get their CRC-32 and MD5 recorded as their bytes pass.
  if (!(options & kNoAttributesLayer) && (archive->checksumFlags & 5)) stack |= System_Ulvik::IOSTACK_ATTRIBUTES;
  System_Ulvik::FileStream* stream = System_Ulvik::FileStream::Allocate(stack);
  if (stream == nullptr) return nullptr;
  stream->archive = archive;
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_OPEN;
  request.name = name;
  // The attributes layer is not part of this stack, so its option means nothing here.
  request.openFlags = (options | kOpenWrite) & ~kNoAttributesLayer;
  request.entry = &entry;
  request.blockIndex = blockIndex;
  // A stream that failed to open is taken apart by hand, its name included; once open, it goes
  // through Release instead.
  if (!System_Ulvik::SendRequest(stream, &request)) {
    std::free(stream->name);
    delete stream;
    return nullptr;
  }
  // Even an empty file is wrapped: a size set later still gets its digests.
  const int32_t chunk = archive->header.rawChunkSize;
  if (chunk > 0 && !System_Ulvik::WrapWithMD5Blocks(stream, static_cast<uint32_t>(chunk), request.openFlags)) {
    stream->Release();
    return nullptr;
  }
  return stream;
}

uint32_t BlockCount(const Archive* archive) { return static_cast<uint32_t>(archive->blocks.size()); }

}  // namespace

// Moves the stream options out of the flags and returns them. What stays in the caller's flags
// goes into a block entry, where the options must not appear.
uint32_t SplitStreamFlags(uint32_t* flags) {
  const uint32_t options = *flags & kCreateStreamOptions;
  *flags &= ~kCreateStreamOptions;
  return options;
}

namespace {

// A hash entry in use, by its place in the table.
struct UsedSlot {
  uint32_t check1;
  uint32_t check2;
  uint32_t hashIndex;
};

// The start slot hash of the name of every entry in use; `named` is false
// for an entry no name is known for. Entries and names are sorted by their
// checks and meet in one merge; of names sharing a pair, the first listed
// counts.
void StartsOfEntries(Archive* archive, std::vector<uint32_t>* starts, std::vector<bool>* named) {
  std::vector<UsedSlot> used;
  used.reserve(archive->blocks.size() + 8);
  for (uint32_t i = 0; i < archive->hashes.size(); ++i) {
    const HashEntry& entry = archive->hashes[i];
    // Empty and deleted entries hold block indexes from kHashEntryDeleted up, so one comparison
    // leaves out both.
    if (entry.blockIndex < kHashEntryDeleted) used.push_back({entry.check1, entry.check2, i});
  }
  SortByChecks(&used);
  static const std::vector<CheckedName> kNoNames;
  const std::vector<CheckedName>& names = archive->listfile != nullptr ? NamesByChecks(archive->listfile) : kNoNames;
  // Special files are never listed but still need a slot.
  NameHashes specials[4];
  const char* const specialNames[4] = {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"};
  for (int s = 0; s < 4; ++s) specials[s] = HashNameForTable(specialNames[s]);
  starts->assign(archive->hashes.size(), 0);
  named->assign(archive->hashes.size(), false);
  auto name = names.begin();
  // Both sides are sorted, so the name position just moves forward. It stays put after a match,
  // because entries of one name in several locales share their checks.
  for (const UsedSlot& entry : used) {
    while (name != names.end() && ChecksBefore(*name, entry)) ++name;
    if (name != names.end() && SameChecks(*name, entry)) {
      (*starts)[entry.hashIndex] = name->slot;
      (*named)[entry.hashIndex] = true;
      continue;
    }
    // Reached when the listed names have no match; an entry that fails here too keeps named at
    // false.
    for (const NameHashes& special : specials) {
      if (SameChecks(special, entry)) {
        (*starts)[entry.hashIndex] = special.slot;
        (*named)[entry.hashIndex] = true;
        break;
      }
    }
  }
}

}  // namespace

// Places each used entry again in a table of count slots. An entry holds its name's two checks but
// not the start slot, which has to be worked out from the name, so a single entry without a known
// name makes this fail. The work goes into a new table, and on failure the old one stays as it
// was.
bool RehashTable(Archive* archive, uint32_t count) {
  // The masks below need a power of two: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused.
  if (count == 0 || (count & (count - 1)) != 0) return false;
  AcquireNameList(archive);
  std::vector<uint32_t> starts;
  std::vector<bool> named;
  StartsOfEntries(archive, &starts, &named);
  HashEntry empty;
  std::memset(&empty, 0xFF, sizeof empty);
  std::vector<HashEntry> table(count, empty);
  bool ok = true;
  // Placed in the old table's order, which decides who takes a contested slot.
  for (uint32_t index = 0; index < archive->hashes.size(); ++index) {
    const HashEntry& old = archive->hashes[index];
    if (old.blockIndex >= kHashEntryDeleted) continue;
    if (!named[index]) {
      ok = false;
      break;
    }
    // Keeps the low bits: with 8 slots a hash of 13 starts at 5, and a taken slot sends the entry
    // on to 6, 7, 0.
    const uint32_t start = starts[index] & (count - 1);
    uint32_t i = start;
    bool placed = false;
    do {
      if (table[i].blockIndex >= kHashEntryDeleted) {
        table[i] = old;
        placed = true;
        break;
      }
      i = (i + 1) & (count - 1);
    } while (i != start);
    if (!placed) {
      ok = false;
      break;
    }
  }
  if (ok) {
    archive->hashes.swap(table);
    archive->header.hashCount = count;
    // The entries have moved to other indexes, so what was derived from the old table no longer
    // holds.
    ++archive->nameSourceChanges;
  }
  ReleaseNameList(archive);
  return ok;
}

// Puts the name into the first free slot from its start slot on, and its block at the end of the
// block table. A full table is grown once and tried again. It does not look for an entry the name
// already has; SFileCreateFile does that before. The block index must equal the current block
// count, since the push gives the entry that place.
bool InsertFileEntry(Archive* archive, const char* name, const BlockEntry& entry, uint32_t blockIndex) {
  for (int round = 0; round < 2; ++round) {
    const uint32_t count = static_cast<uint32_t>(archive->hashes.size());
    if (count > 0) {
      const uint32_t start = HashName(name, kHashTableIndex) & (count - 1);
      uint32_t i = start;
      do {
        HashEntry& slot = archive->hashes[i];
        if (slot.blockIndex >= kHashEntryDeleted) {
          slot.check1 = HashName(name, kHashNameCheck1);
          slot.check2 = HashName(name, kHashNameCheck2);
          slot.locale = archive->searchLocale;
          slot.platform = archive->searchPlatform;
          slot.reserved = 0;
          slot.blockIndex = blockIndex;
          // `entry` may be an element of the table the push moves.
          const uint32_t flags = entry.flags;
          archive->blocks.push_back(entry);
          NoteBlockStored(archive, flags);
          archive->header.blockCount = BlockCount(archive);
          archive->contentIndexBuilt = false;
          ++archive->nameSourceChanges;
          return true;
        }
        i = i + 1 == count ? 0 : i + 1;
      } while (i != start);
    }
    if (round == 1) break;
    // Small tables go straight to 65536 slots, larger ones double: 4096 becomes 65536 and 65536
    // becomes 131072.
    const uint32_t grown = count < 32769 ? 65536 : count * 2;
    if (grown > 0xFFFFF) std::fprintf(stderr, "SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    // Doubling 2147483648 wraps to 0 in 32 bits, which the comparison catches. RehashTable fails
    // when a used entry has no known name.
    if (grown <= count || !RehashTable(archive, grown)) break;
  }
  std::fprintf(stderr, "SFileCreateFile: unable to insert an entry into the hash table!\n");
  return false;
}

namespace {

// Drops the name list's entries that `drop` picks, the last taking each place.
template <typename Pick>
void DropListed(Archive* archive, Pick drop) {
  std::vector<NameListEntry>* list = archive->nameList;
  if (list == nullptr) return;
  // Runs from the back, so the entry moved into a gap has been tested already.
  for (size_t i = list->size(); i-- > 0;) {
    if (drop((*list)[i])) {
      (*list)[i] = list->back();
      list->pop_back();
    }
  }
}

// Frees a hash entry and gives its block's space back.
void ReleaseHashEntry(Archive* archive, uint32_t hashIndex) {
  HashEntry& hash = archive->hashes[hashIndex];
  const uint32_t blockIndex = hash.blockIndex;
  BlockEntry entry = archive->blocks[blockIndex];
  const size_t next = (static_cast<size_t>(hashIndex) + 1) % archive->hashes.size();
  // A search goes on past a deleted slot but stops at an empty one. The slot may become empty just
  // when the next one is empty, for then no run of entries continues behind it. With names in
  // slots 5 and 6, freeing 5 marks it deleted, or a name that started at 5 and landed in 6 would
  // be lost.
  hash.blockIndex = archive->hashes[next].blockIndex == kHashEntryEmpty ? kHashEntryEmpty : kHashEntryDeleted;
  entry.flags &= ~BLOCK_EXISTS;
  if (entry.position != System_Ulvik::kUnplaced) {
    AdjustArchiveEnd(archive, entry.position, entry.storedSize, 0, false);
    // The free position has dropped back to this file's start, so its bytes may be written over
    // and the entry must not claim them.
    if (archive->nextFreePosition == entry.position) entry.storedSize = entry.fileSize = 0;
  }
  // The block entry stays in the table, marked as not existing, because removing it would shift
  // the indexes of the later ones.
  archive->blocks[blockIndex] = entry;
  archive->contentIndexBuilt = false;
  ++archive->nameSourceChanges;
}

// The hash entry of `name` that holds `block`, or -1.
int32_t FindHashEntryOfBlock(const Archive* archive, const char* name, uint32_t block) {
  const auto count = static_cast<uint32_t>(archive->hashes.size());
  // An empty table would turn count - 1 into a mask of all ones and index past its end.
  if (count == 0 || block >= archive->blocks.size()) return -1;
  const uint32_t check1 = HashName(name, kHashNameCheck1), check2 = HashName(name, kHashNameCheck2);
  const uint32_t start = HashName(name, kHashTableIndex) & (count - 1);
  uint32_t i = start;
  do {
    const HashEntry& entry = archive->hashes[i];
    if (entry.blockIndex == kHashEntryEmpty) break;
    // While a file is being replaced, two entries carry the same name, so the checks alone do not
    // settle which one is meant.
    if (entry.blockIndex == block && entry.check1 == check1 && entry.check2 == check2) return static_cast<int32_t>(i);
    i = i + 1 == count ? 0 : i + 1;
  } while (i != start);
  return -1;
}

// Takes one file of a name out: the name keeps its other entries.
void RemoveEntryOfBlock(Archive* archive, const char* name, uint32_t block) {
  const int32_t hashIndex = FindHashEntryOfBlock(archive, name, block);
  if (hashIndex < 0) return;
  DropListed(archive, [block](const NameListEntry& e) { return e.blockIndex == block; });
  ReleaseHashEntry(archive, static_cast<uint32_t>(hashIndex));
}

}  // namespace

// A negative hash index means that the entry is looked up by name; otherwise the caller's index is
// taken and the name serves for the name list alone. The name list loses each entry of that name,
// whatever its case.
bool RemoveFileEntry(Archive* archive, const char* name, int32_t hashIndex) {
  if (hashIndex < 0) hashIndex = FindHashEntry(archive, name, true);
  if (hashIndex < 0 || static_cast<size_t>(hashIndex) >= archive->hashes.size()) return false;
  // Also turns away empty and deleted slots, whose marks lie beyond the block table.
  if (archive->hashes[hashIndex].blockIndex >= archive->blocks.size()) return false;
  DropListed(archive, [name](const NameListEntry& e) {
    return e.name != nullptr && Corvanta::String::CompareNoCase(e.name, name) == 0;
  });
  ReleaseHashEntry(archive, static_cast<uint32_t>(hashIndex));
  return true;
}

// Decides which entry survives when a written file ends. A complete file pushes out the one it
// replaces; an incomplete one loses its own entry, so the old file stays. A stream with no
// archive, block or name, such as the compressor's, has nothing in the tables and is left alone.
void SettleWrittenFile(System_Ulvik::FileStream* stream, bool complete, bool failed) {
  Archive* archive = stream->archive;
  if (archive == nullptr || stream->blockIndex < 0 || stream->name == nullptr) return;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  if (complete) {
    if (stream->replacedBlock != System_Ulvik::kNoReplacedBlock)
      RemoveEntryOfBlock(archive, stream->name, stream->replacedBlock);
    return;
  }
  RemoveEntryOfBlock(archive, stream->name, static_cast<uint32_t>(stream->blockIndex));
  if (failed) archive->fileWriteFailed = true;
}

// Readies the archive once for changes; later calls return early because closeCallback is set.
// Archives without a stream need no preparing. On success the name list stays acquired, so files
// added and removed from then on can be kept up in it.
bool PrepareArchiveForWriting(Archive* archive) {
  if (!(archive->openFlags & ARCHIVE_OPEN_WRITE_BACKUP)) return false;
  if (archive->stream == nullptr || archive->closeCallback != nullptr) return true;
  if (!InitializeTables(archive) || archive->hashes.empty()) return false;
  // No change is made without a backup to undo it.
  if (IsWriteCacheEnabled(archive) && !WriteWriteCacheBackup(archive)) {
    ReportError(SFILE_ERROR_CREATE_FAILED, "PrepareArchiveForWriting - backup failed - %s", archive->name);
    return false;
  }
  ComputeUsedEnd(archive, archive->header.headerSize);
  AcquireNameList(archive);
  // These describe the archive as it was before the change, so they are taken out before a file is
  // added or removed.
  for (const char* special : {"(attributes)", "(signature)", "(listfile)"}) {
    const int32_t index = FindHashEntry(archive, special, false);
    if (index >= 0) RemoveFileEntry(archive, special, index);
  }
  // An interrupted change must not leave a header that still looks valid.
  const uint8_t zero[4] = {0, 0, 0, 0};
  uint32_t count = sizeof zero;
  if (!archive->DiskStream()->Write(zero, 0, &count) || count != sizeof zero) {
    ReleaseNameList(archive);
    return false;
  }
  // Set last, because it is also the sign that the archive is ready: after a failure above, the
  // next call tries again.
  archive->closeCallback = WriteArchiveChanges;
  return true;
}

bool SFileCreateFile(ArchiveHandle handle, const char* name, uint32_t size, uint32_t flags,
                     ArchiveFileHandle** file) try {
  *file = nullptr;
  // A line break in the name would split it into two entries of the listfile.
  if (name == nullptr || std::strpbrk(name, "\r\n") != nullptr) return false;
  ArchiveLock lock(handle);
  if (flags & kCreateDiskFile) return CreateDiskFile(name, flags & kCreateStreamOptions, file);
  if (!lock) return false;
  Archive* archive = lock.Get();
  std::string full = name;
  if (!archive->subName.empty()) {
    char joined[kMaxName + 2];
    Corvanta::Path::Combine(joined, sizeof joined, archive->subName.c_str(), name);
    full = joined;
    // A view holds no files itself: the joined name goes to the parent. With the sub name P,
    // creating g stores P\g there.
    if (archive->parent != 0) {
      lock.Acquire(archive->parent);
      if (!lock) return false;
      archive = lock.Get();
    } else if (archive->stream == nullptr) {
      return CreateDiskFile(full.c_str(), flags & kCreateStreamOptions, file);
    }
  }
  // Sectors are never enciphered on writing, and only multi-method sectors
  // are written: an entry that says otherwise would not read back. A patch
  // file is written as its raw patch bytes behind a header, which the chunk
  // digests of an archive would not cover.
  const bool enciphered = (flags & BLOCK_ENCRYPTION_MASK) != 0;
  const uint32_t compression = flags & BLOCK_COMPRESSION_MASK;
  const bool unwritable = compression != 0 && compression != BLOCK_MULTI_COMPRESSED;
  const bool patchFile = (flags & kCreatePatchFile) != 0;
  if (enciphered || unwritable || (patchFile && (compression || archive->header.rawChunkSize > 0))) {
    ReportError(SFILE_ERROR_INVALID_PARAMETER, "SFileCreateFile - SFILE_ERROR_INVALID_PARAMETER - %s", name);
    return false;
  }
  // Follows the checks above, so a call refused by them does not wipe the header or drop the
  // special files.
  if (!PrepareArchiveForWriting(archive)) return false;
  uint32_t entryFlags = flags;
  const uint32_t options = SplitStreamFlags(&entryFlags);
  char stored[kMaxName];
  ToArchivePath(full.c_str(), stored, sizeof stored);
  uint32_t replaced = System_Ulvik::kNoReplacedBlock;
  if (entryFlags & kCreateReplace) {
    // The old file goes once the new one is complete: a file that cannot
    // be written leaves it in place.
    const int32_t old = FindHashEntry(archive, stored, true);
    // Just noted here: SettleWrittenFile removes this block's entry when the new file is complete.
    // Until then both entries are in the table.
    if (old >= 0) replaced = archive->hashes[old].blockIndex;
    entryFlags &= ~kCreateReplace;
  } else if (FindHashEntry(archive, stored, false) >= 0) {
    return false;
  }
  // Reserved before the entry goes in, so a lack of space adds nothing to the tables.
  if (!ReserveFileSpace(archive, size)) return false;
  BlockEntry entry;
  // The file has no place yet. ReleaseHashEntry goes by this mark and gives no space back for it.
  entry.position = System_Ulvik::kUnplaced;
  entry.fileSize = size;
  entry.flags = entryFlags;
  if ((entry.flags & kCreateCompressed) && !(entry.flags & kCreateSingleUnit)) entry.flags |= BLOCK_WRITER_CLEARED;
  const uint32_t blockIndex = BlockCount(archive);
  if (!InsertFileEntry(archive, stored, entry, blockIndex)) return false;
  System_Ulvik::StreamEntry streamEntry;
  streamEntry.dataPosition = System_Ulvik::kUnplaced;
  streamEntry.fileSize = size;
  streamEntry.flags = entry.flags;
  // The flag is dropped for the stream alone; the block entry made above keeps it. An empty or
  // uncompressed file has nothing to compress as one unit.
  if (size == 0 || !(streamEntry.flags & BLOCK_COMPRESSION_MASK)) streamEntry.flags &= ~kCreateSingleUnit;
  System_Ulvik::FileStream* stream =
      OpenNewFileStream(archive, stored, streamEntry, static_cast<int32_t>(blockIndex), options);
  if (stream == nullptr) {
    ReportError(SFILE_ERROR_FILE_INVALID, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  stream->replacedBlock = replaced;
  if (archive->listfile == nullptr) archive->listfile = new ListfileObject;
  // The name list keeps a pointer, so it gets the listfile's text and not the buffer here, which
  // ends with the call.
  const char* listed = AddListfileName(archive->listfile, stored);
  if (archive->nameList != nullptr) archive->nameList->push_back({listed, blockIndex});
  *file = new ArchiveFileHandle{stream};
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCreateFile");
  return false;
}

// Compresses data outside any archive: the stream is opened with the layers and settings of one
// and then turned to a memory stream. It has no table entry and, in the end, no archive, so
// SettleWrittenFile passes over it.
bool SFileOpenUlvikCompressor(ArchiveHandle handle, uint32_t size, uint32_t flags, ArchiveFileHandle** file) try {
  *file = nullptr;
  ArchiveLock lock(handle);
  if (!lock) return false;
  Archive* archive = lock.Get();
  uint32_t entryFlags = (flags & ~0x7u) | kOpenWrite;
  const uint32_t options = SplitStreamFlags(&entryFlags);
  System_Ulvik::StreamEntry entry;
  entry.dataPosition = System_Ulvik::kUnplaced;
  entry.fileSize = size;
  entry.flags = entryFlags;
  System_Ulvik::FileStream* stream = OpenNewFileStream(archive, "", entry, -1, options);
  // The stored bytes go to a memory stream instead of a place in the
  // archive: without an archive the writer could not place them, and bytes
  // of no file must not be left in the archive.
  System_Ulvik::FileStream* stored =
      stream != nullptr ? System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_MEMORY, "compressor", 0) : nullptr;
  if (stored != nullptr) {
    System_Ulvik::IORequest empty;
    empty.code = System_Ulvik::IO_SET_SIZE;
    empty.offset = 0;
    System_Ulvik::SendRequest(stored, &empty);
  }
  if (stored == nullptr) {
    if (stream != nullptr) stream->Release();
    ReportError(SFILE_ERROR_FILE_INVALID, "SFileOpenUlvikCompressor - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  stream->entry.dataPosition = 0;
  stream->handler->Rebase(stored, 0);
  stored->Release();
  // The stream lets go of the archive here, and the reference it held is given back by hand.
  stream->archive = nullptr;
  ReleaseArchive(archive);
  *file = new ArchiveFileHandle{stream};
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenUlvikCompressor");
  return false;
}

// Returns 1 for a file taken out of an archive, 2 for one deleted on disk and 0 for a failure.
int32_t SFileRemoveFile(ArchiveHandle handle, const char* name, uint32_t flags) try {
  if ((flags & kCreateDiskFile) || (handle == 0 && !(flags & kLookupDiskOnly))) {
    SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
    return 0;
  }
  ArchiveHandle found = 0;
  Archive* archive = nullptr;
  int32_t blockIndex = -1;
  char path[kLookupPathSize] = {};
  const int32_t result =
      GetFileBlockEntry(handle, name, nullptr, flags, &found, &archive, &blockIndex, path, kAnyStoredSize);
  int32_t answer = 0;
  if (result == kLookupInArchive && archive != nullptr) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    std::string full = name;
    // The file was found through a view, so the sub name goes in front to get the name the tables
    // use.
    Archive* view = found != archive->handle ? GetArchivePtr(found, false) : nullptr;
    if (view != nullptr && !view->subName.empty()) {
      char joined[kMaxName + 2];
      Corvanta::Path::Combine(joined, sizeof joined, view->subName.c_str(), name);
      full = joined;
    }
    char stored[kMaxName];
    ToArchivePath(full.c_str(), stored, sizeof stored);
    // Open flag 0x10000 lets the removal go on where the archive could not be prepared.
    const bool prepared = PrepareArchiveForWriting(archive);
    if ((!prepared && !(archive->openFlags & 0x10000)) || !RemoveFileEntry(archive, stored, -1))
      SFileSetLastError(SFILE_ERROR_FILE_IO_ERROR);
    else
      answer = 1;
  } else if (result == kLookupInDirectoryArchive || result == kLookupOnDisk) {
    if (Corvanta::File::Delete(path))
      answer = 2;
    else
      SFileSetLastError(SFILE_ERROR_FILE_IO_ERROR);
  } else {
    SFileSetLastError(SFILE_ERROR_FILE_NOT_FOUND);
  }
  ReleaseArchiveIfAny(archive);
  return answer;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileRemoveFile");
  return 0;
}

namespace {

bool RequestSize(System_Ulvik::FileStream* stream, uint64_t* size) {
  System_Ulvik::IORequest request;
  request.code = System_Ulvik::IO_GET_SIZE;
  if (!System_Ulvik::SendRequest(stream, &request)) return false;
  *size = request.offset;
  return true;
}

// The marks a stream's entry does not carry: the expected-digest mark and
// the patch flag (a copied delta stays a delta in the attributes).
void CopyEntryMarks(const System_Ulvik::FileStream* from, const System_Ulvik::FileStream* to) {
  if (from->archive == nullptr || from->blockIndex < 0 || to->archive == nullptr || to->blockIndex < 0) return;
  BlockEntry source;
  {
    // Released before the target's mutex is taken: two copies running in opposite directions
    // cannot wait for each other here, and source and target may be the same archive.
    std::lock_guard<Corvanta::Lock::Mutex> hold(from->archive->mutex);
    source = GetBlockEntry(from->archive, static_cast<uint32_t>(from->blockIndex));
  }
  std::lock_guard<Corvanta::Lock::Mutex> hold(to->archive->mutex);
  const auto index = static_cast<uint32_t>(to->blockIndex);
  BlockEntry copied = GetBlockEntry(to->archive, index);
  copied.expectedDigestMark = source.expectedDigestMark;
  copied.patchFlag = source.patchFlag;
  SetBlockEntry(to->archive, index, copied);
}

// Ends a copy that stopped early: a copy inside an archive is given up at
// its close (a file it was to replace stays, which removing the copy's name
// afterwards would take too); a disk file is deleted.
void EndCopy(ArchiveFileHandle* copy, ArchiveHandle target, const char* name, uint32_t flags, bool copied) {
  // The copy has to be marked as given up before the close that settles it. On disk the order is
  // turned round: the file is closed and then deleted.
  if (!copied && !(flags & kCreateDiskFile)) SFileDiscardFile(copy);
  SFileCloseFile(copy);
  if (!copied && (flags & kCreateDiskFile)) SFileRemoveFile(target, name, 0x9);
}

}  // namespace

// Copies by content: bytes are read through the source's layers and written through those of the
// target, so the flags may ask for another compression. The target may be a disk file too.
bool InternalCopyFileSlow(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                          bool copyTime, uint64_t startOffset) {
  if (source == nullptr || source->stream == nullptr) return false;
  uint64_t size = 0;
  if (!RequestSize(source->stream, &size) || size == UINT64_MAX) return false;
  // SFileCreateFile takes a 32-bit size. The whole source counts here, even when startOffset would
  // leave a shorter copy.
  if (size >= (1ull << 32)) {
    std::fprintf(stderr, "InternalCopyFileSlow: source file is too large\n");
    ReportError(SFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  // From 100 bytes an offset of 30 leaves 70, and an offset of 200 leaves an empty file instead of
  // wrapping below zero.
  const uint64_t length = size > startOffset ? size - startOffset : 0;
  ArchiveFileHandle* copy = nullptr;
  if (!SFileCreateFile(target, name, static_cast<uint32_t>(length), flags, &copy)) {
    std::fprintf(stderr, "InternalCopyFileSlow: SFileCreateFile() failed\n");
    ReportError(SFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    return false;
  }
  if (copyTime && !SFileSetFileTime(copy, source->stream->entry.fileTime))
    std::fprintf(stderr, "InternalCopyFileSlow: SFileSetFileTime() failed\n");
  std::vector<uint8_t> buffer(std::max<uint64_t>(1, std::min<uint64_t>(size, kCopyStep)));
  bool ok = true;
  for (uint64_t offset = startOffset; ok && offset < size;) {
    uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), size - offset));
    // A short read is accepted and the loop goes on from there; zero bytes end it, or it would
    // never finish.
    if (!source->stream->Read(buffer.data(), offset, &step) || step == 0) {
      std::fprintf(stderr, "InternalCopyFileSlow: Read() failed\n");
      ReportError(SFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow - SFILE_ERROR_COPY_READ_FAILED");
      ok = false;
      break;
    }
    uint32_t done = step;
    if (!copy->stream->Write(buffer.data(), offset - startOffset, &done) || done != step) {
      std::fprintf(stderr, "InternalCopyFileSlow: Write() failed\n");
      ReportError(SFILE_ERROR_COPY_WRITE_FAILED, "InternalCopyFileSlow - SFILE_ERROR_COPY_WRITE_FAILED");
      ok = false;
      break;
    }
    offset += step;
  }
  EndCopy(copy, target, name, flags, ok);
  return ok;
}

namespace System_Ulvik {

// Copies the stored bytes without unpacking them and then gives the new entry the source's sizes,
// flags, CRC-32, MD5 and time. A file of 1000 bytes stored in 400 is created with a size of 400
// and ends with the sizes 1000 and 400.
bool CopyFileFast(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags) {
  FileStream* from = source->stream;
  const uint64_t ownerHandle = from->ownerHandle != 0 ? from->ownerHandle : (from->archive ? from->archive->handle : 0);
  Archive* owner = ownerHandle != 0 ? GetArchivePtr(ownerHandle, true) : nullptr;
  if (owner == nullptr) {
    std::fprintf(stderr, "System_Ulvik::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
    ReportError(SFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    return false;
  }
  const StreamEntry entry = from->entry;
  if (entry.storedSize == UINT64_MAX || entry.storedSize >= (1ull << 32)) {
    std::fprintf(stderr, "System_Ulvik::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
    ReportError(SFILE_ERROR_INVALID_HANDLE, "System_Ulvik::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
    ReleaseArchive(owner);
    return false;
  }
  FileStream* disk = owner->DiskStream();
  disk->AddRef();
  // With the target's checksum flags at 0 OpenNewFileStream adds no attributes layer, which would
  // take digests of the packed bytes instead of the content.
  uint32_t savedFlags = 0;
  const char* flagsFailure = nullptr;
  if (!SFileGetChecksumFlags(target, &savedFlags))
    flagsFailure = "System_Ulvik::CopyFileFast: SFileGetChecksumFlags() failed\n";
  else if (!SFileSetChecksumFlags(target, 0))
    flagsFailure = "System_Ulvik::CopyFileFast: SFileSetChecksumFlags() failed\n";
  bool ok = flagsFailure == nullptr;
  if (!ok) {
    std::fputs(flagsFailure, stderr);
    ReportError(SFILE_ERROR_NOT_ARCHIVE, "System_Ulvik::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
  }
  ArchiveFileHandle* copy = nullptr;
  if (ok && !SFileCreateFile(target, name, static_cast<uint32_t>(entry.storedSize),
                             flags & ~(kCreateCompressed | kCreateSingleUnit), &copy)) {
    std::fprintf(stderr, "System_Ulvik::CopyFileFast: SFileCreateFile() failed\n");
    ReportError(SFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                "System_Ulvik::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    ok = false;
  }
  bool copied = ok;
  if (ok) {
    // The stored bytes are copied as they are, so the entry describes them
    // as the source's does; the plain writer completes at the stored size.
    FileStream* to = copy->stream;
    std::vector<uint8_t> buffer(std::max<uint64_t>(1, std::min<uint64_t>(entry.storedSize, kCopyStep)));
    // The entry's position includes the header offset, while the stream counts from the archive
    // header: 1536 with a header at 1024 gives 512.
    const uint64_t base = from->entry.dataPosition - owner->headerOffset;
    // Bytes from an archive with chunk digests are checked on the way:
    // the copy gets digests of its own, which would hide damage.
    FileStream* checked = from->handler != nullptr ? from->handler->Base() : nullptr;
    FileStream* reader = checked != nullptr && checked->md5Blocks != nullptr ? checked : disk;
    for (uint64_t offset = 0; copied && offset < entry.storedSize;) {
      uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), entry.storedSize - offset));
      uint32_t got = step;
      if (!reader->Read(buffer.data(), base + offset, &got) || got != step) {
        std::fprintf(stderr, "System_Ulvik::CopyFileFast: Read() failed\n");
        ReportError(SFILE_ERROR_COPY_READ_FAILED, "System_Ulvik::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
        copied = false;
        break;
      }
      uint32_t done = step;
      if (!to->Write(buffer.data(), offset, &done) || done != step) {
        std::fprintf(stderr, "System_Ulvik::CopyFileFast: Write() failed\n");
        ReportError(SFILE_ERROR_COPY_WRITE_FAILED, "System_Ulvik::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
        copied = false;
        break;
      }
      offset += step;
    }
    if (copied) {
      // The entry has to describe the source's data before CompleteEntry runs; CopyEntryMarks
      // follows because it changes the finished block entry.
      to->handler->SetExpectedSize(entry.storedSize);
      to->entry.storedSize = entry.storedSize;
      to->entry.fileSize = entry.fileSize;
      to->entry.flags = entry.flags | BLOCK_EXISTS;
      to->entry.crc32 = entry.crc32;
      to->entry.fileTime = entry.fileTime;
      std::memcpy(to->entry.md5, entry.md5, sizeof entry.md5);
      CompleteEntry(to, entry.storedSize);
      CopyEntryMarks(from, to);
    }
    EndCopy(copy, target, name, flags, copied);
  }
  if (ok) SFileSetChecksumFlags(target, savedFlags);
  disk->Release();
  ReleaseArchive(owner);
  return ok && copied;
}

}  // namespace System_Ulvik

bool TryCopyFileFast(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                     uint64_t startOffset) {
  if ((flags & kCreateDiskFile) || source == nullptr || source->stream == nullptr) return false;
  if (!CanCopyFileFast(source, target, flags, startOffset)) return false;
  return System_Ulvik::CopyFileFast(source, target, name, flags);
}

bool SFileCopyFile(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                   uint64_t startOffset) try {
  // A fast copy that broke off was discarded by EndCopy, so the slow one starts afresh under the
  // same name. It does not carry over the file time, which the fast one does.
  return TryCopyFileFast(source, target, name, flags, startOffset) ||
         InternalCopyFileSlow(source, target, name, flags, false, startOffset);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCopyFile");
  return false;
}

bool SFileCopyFileSlow(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                       uint64_t startOffset) try {
  return InternalCopyFileSlow(source, target, name, flags, false, startOffset);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCopyFileSlow");
  return false;
}

bool SFileCreateDeleteMarker(ArchiveHandle handle, const char* name) try {
  {
    // The lock ends with this block; SFileCreateFile takes its own. A folder archive has no stream
    // and cannot hold markers.
    ArchiveLock lock(handle);
    if (!lock || lock.Get()->stream == nullptr) return false;
  }
  ArchiveFileHandle* file = nullptr;
  if (!SFileCreateFile(handle, name, 0, 0, &file)) return false;
  System_Ulvik::FileStream* stream = file->stream;
  // A marker has no bytes; its position comes to 0 counted from the archive header.
  stream->entry.dataPosition = stream->archive != nullptr ? stream->archive->headerOffset : 0;
  stream->entry.flags |= BLOCK_EXISTS | BLOCK_DELETE_MARKER;
  // Completes the entry at zero stored bytes, so the close keeps it.
  System_Ulvik::CompleteEntry(stream, 0);
  return SFileCloseFile(file);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCreateDeleteMarker");
  return false;
}

// Changes the time in the open stream and in the block table together, so neither holds an older
// one. Needs an archive open for writing and a file with a block entry.
bool SFileSetFileTime(ArchiveFileHandle* file, uint64_t time) try {
  if (file == nullptr || file->stream == nullptr || file->stream->archive == nullptr) return false;
  System_Ulvik::FileStream* stream = file->stream;
  Archive* archive = stream->archive;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  if (!PrepareArchiveForWriting(archive) || stream->blockIndex < 0) return false;
  stream->entry.fileTime = time;
  const auto index = static_cast<uint32_t>(stream->blockIndex);
  // Read, changed and stored whole, so fields not set here, such as the position, keep their
  // values.
  BlockEntry block = GetBlockEntry(archive, index);
  block.fileTime = time;
  block.storedSize = stream->entry.storedSize;
  block.fileSize = stream->entry.fileSize;
  block.flags = stream->entry.flags;
  block.crc32 = stream->entry.crc32;
  SetBlockEntry(archive, index, block);
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileSetFileTime");
  return false;
}
