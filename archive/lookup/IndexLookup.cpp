/*
 * Answers name queries against one archive with a hash index, a block index or a file position.
 * Queries through the classic hash table load the index themselves, whereas FindHetEntry relies on
 * its callers having done so. BuildContentIndex goes the other way, mapping MD5 digests to block
 * indexes, and keeps the result with the archive.
 */
#include "archive/lookup/IndexLookup.h"

#include <array>
#include <cstring>
#include <mutex>

#include "archive/cipher/NameHash.h"
#include "archive/listfile/Listfile.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/ListfileRead.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"

int32_t FindHashEntry(Archive* archive, const char* name, bool allowFallback) {
  InitializeTables(archive);
  return FindLoadedHashEntry(archive, name, allowFallback);
}

uint32_t FindHetEntry(Archive* archive, const char* name) {
  const uint32_t index = HetLookup(archive->het, name, archive->bet);
  if (index == kHetNotFound || std::strlen(name) < kJenkinsNameLimit) return index;
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  if (archive->listfile == nullptr) {
    // Loaded on first need and then kept with the archive; the lock stops two threads here from
    // both creating it.
    archive->listfile = new ListfileObject;
    LoadListfile(archive->listfile, archive->handle);
  }
  return HasHashTwin(archive->listfile, name) ? kHetNotFound : index;
}

// On false, `index` keeps its old value.
bool FindHashIndex(Archive* archive, const char* name, uint32_t* index) {
  const int32_t found = FindHashEntry(archive, name, true);
  if (found < 0) return false;
  *index = static_cast<uint32_t>(found);
  return true;
}

uint64_t GetFilePosition(Archive* archive, const char* name) {
  InitializeTables(archive);
  uint32_t blockIndex = kHashEntryEmpty;
  if (!archive->hashes.empty()) {
    const int32_t found = FindHashEntry(archive, name, true);
    if (found >= 0) blockIndex = archive->hashes[found].blockIndex;
  } else if (archive->het != nullptr) {
    blockIndex = FindHetEntry(archive, name);
  }
  if (blockIndex == kHashEntryEmpty) return kFilePositionNotFound;
  return GetBlockEntry(archive, blockIndex).position;
}

void BuildContentIndex(Archive* archive) {
  InitializeTables(archive);
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->mutex);
  // Tested under the lock, so a thread that waited for another's build does not repeat it.
  // InitializeTables has to run before this because loading the tables clears the mark.
  if (archive->contentIndexBuilt) return;
  archive->contentIndex.clear();
  for (uint32_t i = 0; i < archive->header.blockCount; ++i) {
    const BlockEntry entry = GetBlockEntry(archive, i);
    std::array<uint8_t, 16> md5;
    std::memcpy(md5.data(), entry.md5, 16);
    archive->contentIndex.emplace(md5, i);
  }
  archive->contentIndexBuilt = true;
}
