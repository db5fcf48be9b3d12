#pragma once

#include <cstdint>
#include <mutex>

namespace Corvanta::Storage {

// A run of cache slots packed in one value: start slot in bits 0-6, length
// in bits 7-13; 0 is no run.
using SlotRun = uint32_t;
constexpr uint32_t kSlotCount = 128;
constexpr uint32_t kMaxRunLength = 127;
inline uint32_t RunStart(SlotRun run) { return run & 0x7F; }
inline uint32_t RunLength(SlotRun run) { return (run >> 7) & 0x7F; }
inline SlotRun MakeRun(uint32_t start, uint32_t length) { return (start & 0x7F) | ((length & 0x7F) << 7); }

// 128 slots of one chunk each where fetched chunks wait for the storage
// thread; a slot is free while its use count is 0.
struct StorageCache {
  std::recursive_mutex mutex;
  uint8_t* buffer = nullptr;
  uint32_t chunkSize = 0;
  uint8_t counts[kSlotCount] = {};
  // Statistics.
  uint32_t highestEnd = 0;
  uint32_t longestRun = 0;
  uint64_t totalAllocated = 0;
  uint32_t inUse = 0;
  uint32_t mostInUse = 0;
};

StorageCache& GetStorageCache();
// Allocates the buffer for `chunkSize`; a cache whose slots are all free is
// made again when the chunk size changed.
void InitStorageCache(StorageCache& cache, uint32_t chunkSize);
void DestroyStorageCache(StorageCache& cache);

// The longest free run of at most `wanted` slots (the first of equal ones); 0 when none is free.
SlotRun AllocateSlots(StorageCache& cache, uint32_t wanted);
// The first free run of exactly `wanted` slots, or 0.
SlotRun AllocateExactSlots(StorageCache& cache, uint32_t wanted);
// One more use of the slots holding [byteOffset, byteOffset + byteLength) of the run starting at `start`.
SlotRun ReferenceSlots(StorageCache& cache, uint32_t start, uint64_t byteOffset, uint64_t byteLength);
void ReleaseSlots(StorageCache& cache, SlotRun run);
uint8_t* GetSlotAddress(StorageCache& cache, SlotRun run);

}  // namespace Corvanta::Storage
