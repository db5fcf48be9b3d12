/*
 * Gives out places for stored data in a writable archive and keeps count of what is free, used and
 * promised. Space is measured in raw sizes, which add 16 digest bytes for each chunk begun. The
 * end of the data has to be known first: ComputeUsedEnd finds it and builds the map of free spans.
 * A writer then takes a place at once through AllocateArchiveSpace, or holds the end from
 * LockAllocation to CommitFileSpace. All of them share the archive's fields under allocationMutex,
 * and allocationFreed wakes those waiting for a held end.
 */
#include "archive/write/ArchiveSpace.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "archive/frame/StableSort.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/Tables.h"

namespace {

// A free span is split only when what is left can hold a useful file.
constexpr uint64_t kMinimumSplitRemainder = 512;

uint64_t ChunkDigests(const Archive* archive, uint64_t size) {
  const int32_t chunk = archive->header.rawChunkSize;
  if (chunk <= 0 || size == 0) return 0;
  // Rounds up without adding to size, so a huge size cannot wrap: with chunks of 4096, 4096 bytes
  // give 16 and 4097 give 32.
  return 16 * ((size - 1) / static_cast<uint64_t>(chunk) + 1);
}

uint32_t BlockCount(const Archive* archive) {
  return archive->bet != nullptr ? archive->bet->entryCount : static_cast<uint32_t>(archive->blocks.size());
}

// The logical size whose raw size is `raw`, or false when there is none.
bool LogicalOfRaw(const Archive* archive, uint64_t raw, uint64_t* logical) {
  const int32_t chunk = archive->header.rawChunkSize;
  if (chunk <= 0 || raw == 0) {
    *logical = raw;
    return true;
  }
  const uint64_t c = static_cast<uint64_t>(chunk);
  // The fewest chunks that could fill raw, each with its digest. With chunks of 4096, 4016 gives
  // one chunk and 4000 bytes; 4120 gives two and 4088 bytes, whose raw size is only 4104, so the
  // check below refuses it.
  const uint64_t chunks = (raw + c + 15) / (c + 16);
  if (raw < 16 * chunks) return false;
  *logical = raw - 16 * chunks;
  return RawSize(archive, *logical) == raw;
}

}  // namespace

uint64_t RawSize(const Archive* archive, uint64_t size) { return size + ChunkDigests(archive, size); }

namespace {

// Waits until no writer holds the end of the data; false when this thread
// holds it, since it would wait for itself.
bool WaitForTheEnd(Archive* archive, std::unique_lock<Corvanta::Lock::Mutex>* hold) {
  if (archive->allocationHeld && archive->allocationHolder == std::this_thread::get_id()) return false;
  // The wait lets go of the mutex, so the holder can get in to commit.
  archive->allocationFreed.wait(*hold, [archive] { return !archive->allocationHeld; });
  return true;
}

}  // namespace

uint64_t AllocateArchiveSpace(Archive* archive, uint64_t size, bool reuse, bool raw) {
  std::unique_lock<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
  if (!WaitForTheEnd(archive, &hold)) return kNoArchiveSpace;
  if (!raw) size = RawSize(archive, size);
  if (reuse && !archive->freeSpace.empty()) {
    // Keys are logical sizes and size is raw, so the walk starts at the smallest span and converts
    // each one.
    for (auto it = archive->freeSpace.lower_bound(0); it != archive->freeSpace.end(); ++it) {
      const uint32_t index = it->second;
      if (index >= archive->blocks.size()) continue;
      BlockEntry& entry = archive->blocks[index];
      const uint64_t span = RawSize(archive, it->first);
      if (span < size) continue;
      const uint64_t position = entry.position;
      if (span == size) {
        entry.storedSize = 0;
        archive->freeSpace.erase(it);
        return position;
      }
      uint64_t rest = 0;
      // The rest must have a logical size, because the block entry can record no other. A span
      // that fails here is passed over for a larger one.
      if (span - size < kMinimumSplitRemainder || !LogicalOfRaw(archive, span - size, &rest)) continue;
      archive->freeSpace.erase(it);
      // The data takes the front and the entry keeps the rest: 6032 raw bytes from a span of 10048
      // at 5032 leave 4016 at 11064, stored as 4000.
      entry.position += size;
      entry.storedSize = rest;
      archive->freeSpace.emplace(rest, index);
      return position;
    }
  }
  const uint64_t position = archive->nextFreePosition;
  archive->nextFreePosition += size;
  archive->reserve = archive->reserve > size ? archive->reserve - size : 0;
  return position;
}

void AdjustArchiveEnd(Archive* archive, uint64_t position, uint64_t oldSize, uint64_t newSize, bool raw) {
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
  // A file being written at the end would be overlapped by moving the end
  // back; the space is found again as free space when the change is written.
  if (archive->allocationHeld) return;
  if (!raw) {
    oldSize = RawSize(archive, oldSize);
    newSize = RawSize(archive, newSize);
  }
  // The end never goes back into what the write-cache backup does not hold.
  if (position + oldSize == archive->nextFreePosition)
    archive->nextFreePosition = std::max(position + newSize, archive->backupTail);
}

void ComputeUsedEnd(Archive* archive, uint32_t headerSize) {
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
  // UINT64_MAX marks an end not yet computed, so later calls change nothing.
  if (archive->nextFreePosition != UINT64_MAX) return;
  archive->reserve = 0;
  uint64_t end = headerSize;
  const uint32_t count = BlockCount(archive);
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry entry = GetBlockEntry(archive, i);
    // Entries may come in any order; one that starts before the end found so far is taken to lie
    // within it.
    if (!(entry.flags & BLOCK_EXISTS) || entry.position == UINT64_MAX || entry.position < end) continue;
    end = entry.position + RawSize(archive, entry.storedSize);
  }
  archive->nextFreePosition = std::max(end, archive->backupTail);
  // This locks allocationMutex again while it is held here, so the mutex must allow its owner a
  // second lock.
  BuildFreeSpaceMap(archive);
}

void BuildFreeSpaceMap(Archive* archive) {
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
  archive->freeSpace.clear();
  std::vector<BlockEntry>& blocks = archive->blocks;
  std::vector<uint32_t> order(blocks.size());
  std::iota(order.begin(), order.end(), 0u);
  // Entries mostly lie in the order of their places already.
  SortRuns(&order, [&](uint32_t a, uint32_t b) { return blocks[a].position < blocks[b].position; });
  for (size_t i = 0; i < order.size();) {
    const BlockEntry& first = blocks[order[i]];
    if ((first.flags & BLOCK_EXISTS) || first.position == UINT64_MAX || first.position >= archive->backupTail) {
      ++i;
      continue;
    }
    // A run of free entries makes one span.
    size_t j = i;
    uint64_t span = 0;
    while (j < order.size() && !(blocks[order[j]].flags & BLOCK_EXISTS) && blocks[order[j]].position != UINT64_MAX &&
           blocks[order[j]].position < archive->backupTail) {
      span += RawSize(archive, blocks[order[j]].storedSize);
      ++j;
    }
    const uint64_t start = first.position;
    // New data at the end starts at backupTail or later, so a span cut here cannot overlap it.
    if (start + span > archive->backupTail) span = archive->backupTail - start;
    uint64_t logical = 0;
    uint32_t tailHolder = UINT32_MAX;
    if (!LogicalOfRaw(archive, span, &logical) && j - i >= 2 && span >= 32) {
      // Raw sizes jump at chunk boundaries: the last 32 bytes become a span of their own.
      tailHolder = order[i + 1];
      BlockEntry& holder = blocks[tailHolder];
      holder.position = start + span - 32;
      holder.storedSize = 16;
      holder.fileSize = 16;
      archive->freeSpace.emplace(16, tailHolder);
      span -= 32;
    }
    // A span that still has no logical size gets size 0 and stays out of the map.
    if (!LogicalOfRaw(archive, span, &logical)) logical = 0;
    BlockEntry& head = blocks[order[i]];
    head.storedSize = logical;
    if (logical > 0) archive->freeSpace.emplace(logical, order[i]);
    for (size_t k = i + 1; k < j; ++k) {
      if (order[k] == tailHolder) continue;
      BlockEntry& other = blocks[order[k]];
      // The merged entries become empty at the span's end, so a later build does not count their
      // bytes twice.
      other.position = start + span;
      other.storedSize = 0;
      other.fileSize = 0;
    }
    i = j;
  }
}

bool ReserveFileSpace(Archive* archive, uint64_t size) {
  std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
  const uint64_t raw = RawSize(archive, size);
  if (archive->bet != nullptr && archive->hashes.empty()) {
    archive->reserve += raw;
    return true;
  }
  const uint64_t limit = archive->header.version == 0 ? 0xFFFFFFFFull : (1ull << 48) - 1;
  const uint64_t names = archive->nameList != nullptr ? archive->nameList->size() : 0;
  const uint64_t used = 65536 + 58ull * archive->blocks.size() + 16ull * archive->hashes.size() +
                        archive->nextFreePosition + archive->reserve + 262 * names;
  // The first test keeps limit - used from wrapping. A refusal leaves reserve unchanged.
  if (used > limit || raw > limit - used) return false;
  archive->reserve += raw;
  return true;
}

uint64_t LockAllocation(Archive* archive) {
  std::unique_lock<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
  // A second writer on the holder's thread cannot wait for the first.
  if (!WaitForTheEnd(archive, &hold)) return kNoArchiveSpace;
  // The flag, not the mutex, holds the end while the file is written, so other calls can still
  // lock the mutex meanwhile.
  archive->allocationHeld = true;
  archive->allocationHolder = std::this_thread::get_id();
  return archive->nextFreePosition;
}

void CommitFileSpace(Archive* archive, uint64_t storedSize, uint64_t announcedSize) {
  {
    std::lock_guard<Corvanta::Lock::Mutex> hold(archive->allocationMutex);
    // The end moves by what was stored, but the promise drops by what was announced: with chunks
    // of 4096, a file announced as 10000 bytes and closed at 5000 moves the end by 5032 and takes
    // 10048 off reserve.
    archive->nextFreePosition += RawSize(archive, storedSize);
    const uint64_t announced = RawSize(archive, announcedSize);
    archive->reserve = archive->reserve > announced ? archive->reserve - announced : 0;
    archive->allocationHeld = false;
    archive->allocationHolder = std::thread::id();
  }
  // Wakes every waiter, since several allocations may go on at once; each checks allocationHeld
  // again first.
  archive->allocationFreed.notify_all();
}
