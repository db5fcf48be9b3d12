#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/streaming/storage/PartialFileBase.h"
#include "base/streaming/storage/StorageCache.h"
#include "base/streaming/storage/StorageSource.h"

namespace Corvanta::File {
struct Handle;
}

namespace Corvanta::Storage {

class StorageEntry;
class StorageRequest;

// Knows which chunks of its entry wait in the cache for the storage thread,
// so that a fetch does not download them a second time.
class CacheSource final : public StorageSource {
 public:
  explicit CacheSource(StorageEntry* entry) : StorageSource(KIND_CACHE), m_entry(entry) {}
  bool Read(void*, uint64_t, uint64_t) override { return false; }
  // Moves the start past chunks that wait in the cache; true when it moved.
  bool SkipPendingChunks(StorageRange& range);
  // Ends the run before the first chunk that waits in the cache.
  void CutAtPendingChunk(StorageRange& range);

 private:
  bool IsPending(uint64_t chunk) const;
  StorageEntry* m_entry;
};

// Reads ranges of the entry's file from the manifest's servers.
class HttpSource final : public StorageSource {
 public:
  HttpSource(int32_t fileKey, uint64_t fileSize) : StorageSource(KIND_HTTP), fileKey(fileKey), fileSize(fileSize) {}
  bool Read(void* buffer, uint64_t offset, uint64_t count) override;

  const int32_t fileKey;
  const uint64_t fileSize;
};

// A chunk run fetched into the cache and not yet written.
struct PendingWrite {
  StorageRequest* request = nullptr;  // one reference, or none
  SlotRun slots = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// What streaming storage keeps for one streamed file in use.
class StorageEntry {
 public:
  explicit StorageEntry(int32_t key);
  ~StorageEntry();
  StorageEntry(const StorageEntry&) = delete;
  StorageEntry& operator=(const StorageEntry&) = delete;

  PartialFileBase* GetPartialFile() const { return partialFile; }
  void AddRef() { references.fetch_add(1, std::memory_order_relaxed); }
  // The last release removes the entry from the storage and destroys it.
  void Release();

  // Partial-file forwarders, each false (or 0) without one; they take the file lock.
  bool IsWholeFileLocal();
  bool ReadLocal(void* buffer, uint64_t offset, uint64_t count);
  bool WriteLocal(const void* buffer, uint64_t offset, uint64_t count);
  bool IsRangeLocal(uint64_t offset, uint64_t count);
  uint64_t GetLocalBytesInRange(uint64_t offset, uint64_t count);
  bool InvalidateRange(uint64_t offset, uint64_t count);
  bool Matches(const char* path, uint64_t size, int32_t tag);
  bool HasTag(int32_t tag);

  const int32_t key;
  uint64_t size = 0;
  uint32_t chunkSize;
  std::atomic<int32_t> references{1};
  PartialFileBase* partialFile = nullptr;
  CacheSource* cacheSource = nullptr;
  HttpSource* httpSource = nullptr;
  std::deque<PendingWrite> pending;  // guarded by the storage mutex
  // Orders the partial file's use by readers and the storage thread.
  std::recursive_mutex fileMutex;
  // One writer of the pending chunks at a time (the storage thread, a flush).
  std::recursive_mutex writeMutex;
};

// A streamed file's link to its entry: the file key and one reference.
struct StorageHandle {
  int32_t fileKey = 0;
  StorageEntry* entry = nullptr;

  // The entry of `key` with a new reference; made (unless lookup only) while
  // storage runs. Null before storage starts, while it stops, and for key 0.
  static StorageEntry* Open(int32_t key, bool lookupOnly);
  // The entry serving the file, with a reference of the caller's own; null
  // for a file that is not streamed or has no entry.
  static StorageEntry* Find(const Corvanta::File::Handle* file);
  static void ReleaseEntry(StorageEntry* entry);
};

void SetPartialFile(StorageEntry* entry, PartialFileBase* partialFile, uint64_t size);
void SetCacheSource(StorageEntry* entry);
void SetHttpSource(StorageEntry* entry, int32_t key, uint64_t size);
bool HttpSourceRead(StorageEntry* entry, void* buffer, const StorageRange& range);

bool HasEntry(int32_t key);
bool IsStorageStarted();
bool IsStreamedHandle(const Corvanta::File::Handle* file);
bool LacksPartialFile(const Corvanta::File::Handle* stream);
void GetStorageTotals(uint64_t* local, uint64_t* total);
void ChangeActivityCount(std::atomic<int32_t>* counter, bool leaving);
bool IsIdle(const std::atomic<int32_t>* counter);

// The missing run at or after `offset`, aligned to whole chunks; empty when
// everything to the end of the range is present. With `skipPending`, chunks
// waiting in the cache count as present.
StorageRange NextMissingRun(StorageEntry* entry, uint64_t offset, uint64_t amount, bool skipPending);

// Hands fetched chunks in cache slots to the storage thread; the record holds
// its own uses of the slots and, with a request, a reference and a pending piece.
void QueueWrite(StorageEntry* entry, StorageRequest* request, uint64_t offset, uint32_t length, SlotRun slots);
// The same, counting the bytes as fetched into storage.
void QueueFetchedWrite(StorageEntry* entry, StorageRequest* request, uint64_t offset, uint32_t length, SlotRun slots);
// Queues the request's completion (a piece of no bytes) behind the chunks that
// wait to be written now, which it counts on without holding a piece of them;
// false when none wait.
bool QueueCompletionBehindWrites(StorageEntry* entry, StorageRequest* request);
// Writes queued chunks until the queue is empty or `limit` bytes are written; true when empty.
bool WriteQueuedChunks(StorageEntry* entry, uint64_t limit);
// Writes every queued chunk, then has the partial file persist its bitfield.
bool FlushEntry(StorageEntry* entry);

bool StartStorageThread();
void StopStorage();

}  // namespace Corvanta::Storage
