/*
 * Hands out runs of slots from one fixed buffer and keeps a use count for each slot, so that
 * fetched data can stay in memory until its last user is done. Allocation marks free slots with a
 * count of 1, referencing adds further uses, and a slot is free again once releases bring its
 * count back to 0. The cache mutex guards the buffer, the counts and the statistics together.
 */
#include "base/streaming/storage/StorageCache.h"

#include <cstdlib>
#include <cstring>

#include "base/streaming/core/StreamingSettings.h"

namespace Corvanta::Storage {
namespace {

// The first free run at or after `from`, at most `limit` slots long.
SlotRun ScanFreeRun(const StorageCache& cache, uint32_t from, uint32_t limit) {
  uint32_t slot = from;
  while (slot < kSlotCount && cache.counts[slot] != 0) ++slot;
  if (slot >= kSlotCount) return 0;
  uint32_t length = 0;
  while (slot + length < kSlotCount && length < limit && cache.counts[slot + length] == 0) ++length;
  // Seven bits hold at most 127; a length of 128 would be masked to 0 and read back as no run.
  if (length > kMaxRunLength) length = kMaxRunLength;
  return MakeRun(slot, length);
}

// Expects the mutex to be held since the scan, so that the run is still free when its slots are
// marked.
SlotRun Take(StorageCache& cache, SlotRun run) {
  if (run == 0) return 0;
  const uint32_t start = RunStart(run), length = RunLength(run);
  for (uint32_t i = 0; i < length; ++i) cache.counts[start + i] = 1;
  if (start + length > cache.highestEnd) cache.highestEnd = start + length;
  if (length > cache.longestRun) cache.longestRun = length;
  cache.totalAllocated += length;
  cache.inUse += length;
  if (cache.inUse > cache.mostInUse) cache.mostInUse = cache.inUse;
  return run;
}

SlotRun Allocate(StorageCache& cache, uint32_t wanted, bool exact) {
  if (wanted == 0) return 0;
  if (wanted > kMaxRunLength) {
    if (exact) return 0;
    wanted = kMaxRunLength;
  }
  std::lock_guard<std::recursive_mutex> guard(cache.mutex);
  if (!cache.buffer) return 0;
  SlotRun best = 0;
  uint32_t from = 0;
  while (from < kSlotCount) {
    SlotRun run = ScanFreeRun(cache, from, wanted);
    if (run == 0) break;
    if (RunLength(run) == wanted) {
      best = run;
      break;
    }
    if (!exact && RunLength(run) > RunLength(best)) best = run;
    // A run shorter than wanted ended at a used slot or at the end of the buffer, so the search
    // resumes one past that: after free slots 4 to 6 it goes on at 8.
    from = RunStart(run) + RunLength(run) + 1;
    if (!exact && kSlotCount - from <= RunLength(best)) break;  // no longer run can follow
  }
  if (exact && RunLength(best) != wanted) return 0;
  return Take(cache, best);
}

}  // namespace

StorageCache& GetStorageCache() {
  static StorageCache* cache = [] {
    auto* made = new StorageCache;  // outlives the storage thread at exit
    InitStorageCache(*made, Streaming::GetChunkSize());
    return made;
  }();
  return *cache;
}

void InitStorageCache(StorageCache& cache, uint32_t chunkSize) {
  std::lock_guard<std::recursive_mutex> guard(cache.mutex);
  if (cache.buffer && cache.chunkSize == chunkSize) return;
  // A new buffer would pull the memory from under slots still in use, so the old buffer and chunk
  // size stay.
  if (cache.inUse != 0) return;
  std::free(cache.buffer);
  cache.buffer = static_cast<uint8_t*>(std::calloc(kSlotCount, chunkSize));
  // After a failed allocation the chunk size is 0, which makes ReferenceSlots return no run
  // instead of dividing by it.
  cache.chunkSize = cache.buffer ? chunkSize : 0;
  std::memset(cache.counts, 0, sizeof cache.counts);
}

void DestroyStorageCache(StorageCache& cache) {
  std::lock_guard<std::recursive_mutex> guard(cache.mutex);
  std::free(cache.buffer);
  cache.buffer = nullptr;
  cache.chunkSize = 0;
}

SlotRun AllocateSlots(StorageCache& cache, uint32_t wanted) { return Allocate(cache, wanted, false); }

SlotRun AllocateExactSlots(StorageCache& cache, uint32_t wanted) { return Allocate(cache, wanted, true); }

SlotRun ReferenceSlots(StorageCache& cache, uint32_t start, uint64_t byteOffset, uint64_t byteLength) {
  std::lock_guard<std::recursive_mutex> guard(cache.mutex);
  if (cache.chunkSize == 0 || byteLength == 0) return 0;
  // With 1000-byte chunks, start 10, offset 3000 and length 2500 give first slot 13 and, rounded
  // up, 3 slots.
  const uint32_t first = static_cast<uint32_t>((start + byteOffset / cache.chunkSize) % kSlotCount);
  const uint32_t length = static_cast<uint32_t>((byteLength + cache.chunkSize - 1) / cache.chunkSize);
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t& count = cache.counts[(first + i) % kSlotCount];
    if (count == 0) ++cache.inUse;
    if (count < 255) ++count;
  }
  return MakeRun(first, length);
}

void ReleaseSlots(StorageCache& cache, SlotRun run) {
  if (run == 0) return;
  std::lock_guard<std::recursive_mutex> guard(cache.mutex);
  for (uint32_t i = 0; i < RunLength(run); ++i) {
    uint8_t& count = cache.counts[(RunStart(run) + i) % kSlotCount];
    // Skipping a slot already at 0 keeps its count and inUse from wrapping below zero.
    if (count == 0) continue;
    if (--count == 0) --cache.inUse;
  }
}

uint8_t* GetSlotAddress(StorageCache& cache, SlotRun run) {
  std::lock_guard<std::recursive_mutex> guard(cache.mutex);
  return cache.buffer ? cache.buffer + static_cast<size_t>(RunStart(run)) * cache.chunkSize : nullptr;
}

}  // namespace Corvanta::Storage
