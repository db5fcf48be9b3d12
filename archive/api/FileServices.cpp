/*
 * Answers queries about an open file from the stream its cell holds, and queries about an archive
 * from the record that owns the tables. File calls go through one helper that turns a null or
 * emptied cell into a null stream, so they give a fixed answer instead of failing. Archive calls
 * take a reference, load the tables where they need them, and release the reference before
 * returning. Expected digests are kept per archive: a map by file name plus a mark on the block,
 * both changed under the archive's mutex.
 */
#include "archive/api/FileServices.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "archive/api/FileOpen.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/frame/FileAccessors.h"
#include "archive/listfile/ExpectedDigests.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/Tables.h"

namespace {

// Doubles as the answer for an empty cell and as the pattern that means no MD5 is recorded.
const uint8_t kZeroDigest[16] = {};
// Atomic because the setter and the getter below use it without taking the settings mutex.
std::atomic<BrokenDeltaCallback> g_brokenDelta{nullptr};

// A null cell and a cell whose stream was dropped by SFileReleaseFileHandle look the same to the
// callers.
System_Ulvik::FileStream* StreamOf(ArchiveFileHandle* file) { return file != nullptr ? file->stream : nullptr; }

// The record holding the tables (a view's parent), with a reference.
Archive* TablesOf(ArchiveHandle handle) {
  // The parent's reference is taken before the view's is dropped. The caller has to release
  // whatever non-null record comes back, and null is possible for either handle.
  Archive* archive = GetArchivePtr(handle, true);
  if (archive == nullptr || archive->parent == 0) return archive;
  Archive* parent = GetArchivePtr(archive->parent, true);
  ReleaseArchive(archive);
  return parent;
}

// One 16-byte digest for each chunk begun, rounded up: with chunks of 512, a size of 1000 gives
// (1000 + 511) / 512 = 2 chunks and 32 bytes. A chunk size of zero or less means the archive has
// no chunk digests, so the answer is 0.
uint64_t ChunkDigestBytes(const Archive* archive, uint64_t size) {
  const int32_t chunk = archive->header.rawChunkSize;
  return chunk > 0 ? 16 * ((size + chunk - 1) / static_cast<uint64_t>(chunk)) : 0;
}

}  // namespace

uint64_t SFileGetFileCompressedSize(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s ? s->entry.storedSize : UINT64_MAX;
}
uint32_t SFileGetFileCompressedSize32(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s ? static_cast<uint32_t>(s->entry.storedSize) : UINT32_MAX;
}
uint64_t SFileGetFileDataPosition(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  if (s == nullptr) return 0;
  // The entry's position is absolute in the containing file, so the header offset is subtracted. A
  // stream without an archive has no header to count from and keeps its position as it is.
  return s->archive != nullptr ? s->entry.dataPosition - s->archive->headerOffset : s->entry.dataPosition;
}
uint64_t SFileGetFileTime(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s ? s->entry.fileTime : 0;
}
bool SFileGetFileTimeEx(ArchiveFileHandle* file, uint64_t* time) {
  *time = SFileGetFileTime(file);
  // A time of 0 counts as no time. The output is written in either case.
  return *time != 0;
}
uint32_t SFileGetFileCRC(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s ? s->entry.crc32 : 0;
}
const uint8_t* SFileGetFileMD5Address(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  // An empty cell gets the shared zero digest rather than null, so SFileGetFileMD5 can copy from
  // the result without a check.
  return s ? s->entry.md5 : kZeroDigest;
}
bool SFileGetFileMD5(ArchiveFileHandle* file, uint8_t md5[16]) {
  std::memcpy(md5, SFileGetFileMD5Address(file), 16);
  return std::memcmp(md5, kZeroDigest, 16) != 0;
}
bool SFileIsFileCompressed(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s != nullptr && (s->entry.flags & BLOCK_MULTI_COMPRESSED) != 0;
}
uint64_t SFileGetFilePointer(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s ? s->position : UINT64_MAX;
}
void SFileSetFilePosition(ArchiveFileHandle* file, uint64_t position) {
  if (auto* s = StreamOf(file)) s->position = position;
}
uint64_t SFileSetFilePointer(ArchiveFileHandle* file, int64_t offset, uint32_t method) {
  System_Ulvik::FileStream* s = StreamOf(file);
  uint64_t base = 0;
  // An empty cell or a failed size query gives a base of all ones, matching what
  // SFileGetFilePointer answers for an empty cell.
  if (method == 2) {
    if (s == nullptr || !s->GetSize(&base)) base = UINT64_MAX;
  } else if (method == 1) {
    base = s ? s->position : UINT64_MAX;
  }
  // Stays 0 when a negative offset reaches back past the base. The magnitude is built as -(offset
  // + 1) + 1 because negating the smallest int64_t directly would overflow. From base 4, offset -3
  // has magnitude 3 and gives 1, while offset -10 has magnitude 10 and leaves 0.
  uint64_t position = 0;
  if (offset >= 0)
    position = base + static_cast<uint64_t>(offset);
  else if (static_cast<uint64_t>(-(offset + 1)) + 1 <= base)
    position = base - (static_cast<uint64_t>(-(offset + 1)) + 1);
  // The new position is not clamped to the file's size.
  if (s != nullptr) s->position = position;
  return position;
}
const char* SFileGetFileNameText(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s && s->name ? s->name : "";
}
bool SFileGetFileArchiveHandle(ArchiveFileHandle* file, uint64_t* handle) {
  const auto* s = StreamOf(file);
  *handle = s && s->archive ? s->archive->handle : 0;
  return *handle != 0;
}
uint64_t SFileGetFileOwnerHandle(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  if (s == nullptr) return 0;
  // A handle set through SFileSetFileOwnerHandle wins; 0 means none was set, and the archive's own
  // handle answers instead.
  if (s->ownerHandle != 0) return s->ownerHandle;
  return s->archive ? s->archive->handle : 0;
}
bool SFileGetFileOwner(ArchiveFileHandle* file, uint64_t* handle) {
  *handle = SFileGetFileOwnerHandle(file);
  return *handle != 0;
}
void SFileSetFileOwnerHandle(ArchiveFileHandle* file, uint64_t handle) {
  if (auto* s = StreamOf(file)) s->ownerHandle = handle;
}
uint32_t SFileGetFileSectorSize(ArchiveFileHandle* file) {
  const auto* s = StreamOf(file);
  return s && s->archive ? s->archive->creation.sectorSize : 0;
}
bool SFileSetFileSize(ArchiveFileHandle* file, uint64_t size) { return SFileSetStreamSize(file, size); }
bool SFileFlushFile(ArchiveFileHandle* file) { return SFileFlushStream(file); }
bool SFileWriteFile(ArchiveFileHandle* file, const void* data, uint32_t count, uint32_t* written) try {
  // Cleared first so that each failure path reports zero bytes written.
  if (written) *written = 0;
  System_Ulvik::FileStream* s = StreamOf(file);
  if (s == nullptr) return false;
  const uint64_t position = s->position;
  uint32_t done = count;
  if (!s->Write(data, position, &done)) return false;
  // Moved only after the write succeeded, so a failed call leaves the position where it was.
  s->position = position + count;
  if (written) *written = count;
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileWriteFile");
  return false;
}
bool SFileReleaseFileHandle(ArchiveFileHandle* file) {
  if (file != nullptr && file->stream != nullptr) {
    file->stream->Release();
    // Clearing the pointer makes a second call do nothing and lets later queries see an empty
    // cell.
    file->stream = nullptr;
  }
  return true;
}

uint64_t SFileGetFilePhysicalPosition(ArchiveHandle handle, uint32_t blockIndex) {
  Archive* archive = TablesOf(handle);
  if (archive == nullptr) return 0;
  // The tables may not be loaded yet, and the block entry is read from them.
  InitializeTables(archive);
  const uint64_t position = GetBlockEntry(archive, blockIndex).position;
  // Adds the digests of the data in front of the block. With chunks of 4096, position 10000 spans
  // 3 chunks, so the result is 10000 + 48 = 10048.
  const uint64_t result = position + ChunkDigestBytes(archive, position);
  ReleaseArchive(archive);
  return result;
}

uint64_t SFileGetChunkDigestBytes(ArchiveHandle handle, uint64_t size) {
  Archive* archive = TablesOf(handle);
  if (archive == nullptr) return 0;
  const uint64_t bytes = ChunkDigestBytes(archive, size);
  ReleaseArchive(archive);
  return bytes;
}

uint32_t SFileFindBlockByDigest(ArchiveHandle handle, const uint8_t digest[16], uint32_t startIndex) {
  Archive* archive = TablesOf(handle);
  if (archive == nullptr) return kNoBlock;
  uint32_t found = kNoBlock;
  {
    // Held across building the index and walking it, so the range cannot change under the loop.
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    InitializeTables(archive);
    BuildContentIndex(archive);
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), digest, 16);
    auto [first, last] = archive->contentIndex.equal_range(key);
    for (auto it = first; it != last; ++it) {
      found = it->second;  // indices of one digest are in ascending order
      // kNoBlock as start takes the lowest index. Otherwise the first index at or above the start
      // wins, and if there is none the last match stays in found: for blocks 0 and 2, start 1
      // gives 2 and start 3 also gives 2.
      if (startIndex == kNoBlock || it->second >= startIndex) break;
    }
  }
  ReleaseArchive(archive);
  return found;
}

bool SetFileSignature(const char* name, const uint8_t digest[16]) {
  Archive* archive = nullptr;
  int32_t blockIndex = -1;
  const int32_t result =
      GetFileBlockEntry(0, name, nullptr, 0, nullptr, &archive, &blockIndex, nullptr, kAnyStoredSize);
  // Only a hit inside an archive has a block to mark. Other results may or may not have left an
  // archive reference behind, hence the conditional release.
  if (result != kLookupInArchive) {
    ReleaseArchiveIfAny(archive);
    Corvanta::Ulvik::PushErrorText(0, "%s - GetFileBlockEntry returns %d", "SetFileSignature", result);
    return false;
  }
  {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    // The map is created on first use, under the lock, so two callers cannot both create it.
    if (archive->expectedDigests == nullptr) archive->expectedDigests = new ExpectedDigestMap;
    SetExpectedDigest(archive->expectedDigests, name, digest);
    // The digest is filed by name and the mark by block index; setting both under one lock keeps
    // them in step.
    SetExpectedDigestMark(archive, static_cast<uint32_t>(blockIndex), true);
  }
  ReleaseArchive(archive);
  return true;
}

bool SFileHasFileSignature(const char* name) {
  Archive* archive = nullptr;
  int32_t blockIndex = -1;
  if (GetFileBlockEntry(0, name, nullptr, 0, nullptr, &archive, &blockIndex, nullptr, kAnyStoredSize) !=
      kLookupInArchive) {
    ReleaseArchiveIfAny(archive);
    return false;
  }
  bool marked = false;
  {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
    // Consults the mark alone, not the digest map, which is why clearing the marks is enough to
    // forget a signature.
    marked = GetExpectedDigestMark(archive, static_cast<uint32_t>(blockIndex));
  }
  ReleaseArchive(archive);
  return marked;
}

void SFileClearFileSignatures() {
  ForEachOpenArchive([](ArchiveHandle, Archive* archive) {
    // Views are skipped because their parent holds the tables and is visited itself.
    if (archive->parent == 0 && archive->stream != nullptr) {
      std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
      InitializeTables(archive);
      // The number of blocks comes from the BET table when there is one, otherwise from the block
      // table.
      const uint32_t count =
          archive->bet != nullptr ? archive->bet->entryCount : static_cast<uint32_t>(archive->blocks.size());
      for (uint32_t b = 0; b < count; ++b) SetExpectedDigestMark(archive, b, false);
    }
    return false;
  });
}

void SFileSetSignatureCheck(uint32_t value) {
  // The settings are shared by the whole library, so reads and writes both go through their mutex.
  std::lock_guard<Corvanta::Lock::Mutex> hold(*SFileGetSettingsMutex());
  SFileGetSettings()->expectedDigestCheck = value;
}

uint32_t SFileGetSignatureCheck() {
  std::lock_guard<Corvanta::Lock::Mutex> hold(*SFileGetSettingsMutex());
  return SFileGetSettings()->expectedDigestCheck;
}

void SFileSetBrokenDeltaCallback(BrokenDeltaCallback callback) { g_brokenDelta.store(callback); }
BrokenDeltaCallback SFileGetBrokenDeltaCallback() { return g_brokenDelta.load(); }
