#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kavo/game/container/ContainerBaseIndex.h"
#include "kavo/game/container/FreeSpaceTable.h"
#include "qhl_shmem/MutexLock.h"
#include "qhl_shmem/ShmemFile.h"

namespace kavo {

// The index every process of the machine shares for one container. Bucket
// files are mapped by all; a small shared block ("<dir>/shmem") carries the
// protocol version, the published version of each bucket file and the
// free-space table. One writer at a time, across processes, holds the writer
// lock ("<dir>/index.lock.0"); readers take only a per-bucket mutex of their
// own process.
class MultiProcessIndex : public ContainerBaseIndex {
 public:
  static constexpr uint32_t kProtocol = 4, kProtocolReconstruct = 5;
  static constexpr uint32_t kHeaderSize4 = 336, kHeaderSize5 = 340;
  static constexpr uint32_t kTableOffset4 = 336, kTableOffset5 = 4096;
  static constexpr uint32_t kBlockSize4 = 11264, kBlockSize5 = 16384;
  static constexpr uint32_t kLockNameAt = 8, kLockNameSize = 256, kPublishedAt = 272, kFlagsAt = 336;

  static CCE Create(ContainerIndex** index, const char* directory, uint32_t flags, uint64_t maxSize,
                    uint8_t segmentBits, uint32_t recordHeaderSize);
  static CCE CheckDriveType(const char* directory);
  // How long a process waits for another one (the holder of the writer
  // lock, or the one initialising the shared block) before its call fails.
  static void SetWaitBound(std::chrono::milliseconds bound) { waitBound_ = bound; }
  // Whether the last wait of this thread for another process ran out (and
  // forgets it), so that its caller can answer "busy" rather than "failed".
  static bool TakeWaitTimedOut();

  ~MultiProcessIndex() override;

  bool GetIndexInfo(ContainerIndexInfo* info) override;
  CE RemoveKeys(uint32_t count, uint32_t keySize, const uint8_t* const* keys, uint32_t mode,
                const RemovalCallback& removed, uint8_t channel) override;
  CE Flush() override;
  CE AllocateKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint32_t size,
                        const AllocationCallback& allocated, uint8_t channel) override;
  CE AllocateSegmentHeaders(uint8_t* keys, const uint8_t* baseKey, uint8_t segment, uint8_t count,
                            uint8_t headerSize) override;
  CE InsertKeyMapping(const ContainerKey& key, const ContainerFileSpan& span, bool resident, uint8_t channel) override;
  CE CompleteReconstruction() override;
  CE SetResidency(const ContainerKey& key, const ContainerFileSpan& span, bool resident, uint8_t channel) override;
  CE CheckResidency(const ContainerKey& key, const ContainerFileSpan& span, uint8_t channel) override;
  CE GetResidencySpans(const ContainerKey& key, const ContainerFileSpan& span, bool resident, ContainerFileSpan* spans,
                       uint32_t capacity, uint32_t* count, uint8_t channel) override;
  bool GetKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint8_t channel) override;
  bool EnumerateKeyMappings(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count) override;
  bool GetKeyStates(const uint8_t* const* keys, uint32_t keySize, uint32_t count, ContainerKeyState* states,
                    uint8_t channel) override;
  void SetSegmentInitCallback(SegmentInitCallback callback, void* user) override;
  CE GetState() override;

  // The table inside the shared block, or null.
  FreeSpaceTable* _GetFreeSpaceTable();
  uint32_t PublishedVersion(uint32_t bucket) const;

 private:
  explicit MultiProcessIndex(const char* directory);

  CCE BindAll(uint32_t flags, uint64_t maxSize, uint8_t segmentBits, uint32_t recordHeaderSize);
  CCE BindSharedMemory();
  CCE OpenWriterLock();
  CCE BindIndexFiles(uint32_t flags, uint64_t maxSize, uint8_t segmentBits);
  CCE BindBucket(uint32_t b, bool first, uint32_t flags, uint32_t newest, uint32_t previous, uint8_t* expectedBits,
                 bool* fromFile, uint64_t maxSize);
  bool SkipCorruptVersion(uint32_t b, uint32_t newest, uint32_t previous, uint32_t* bound);
  CCE _InitFreeSpaceTable();

  // Whether a wait of this thread ran out, without forgetting it.
  static bool WaitTimedOut();
  static void NoteWaitTimedOut();
  CE AcquireWriter();
  void ReleaseWriter();
  void LockBucket(uint32_t bucket);
  void UnlockBucket(uint32_t bucket);
  bool HoldsWriter() const;
  // False when the bucket cannot be used any more.
  bool RefreshBucket(uint32_t bucket);
  void PublishVersion(uint32_t bucket, uint32_t version);
  // Under the writer lock, before the bound version is changed: a successor
  // that a dead writer renamed into place but never announced is announced
  // now (it holds everything of the bound file), so that nothing is appended
  // to a file a newer one on disk would hide. False when the bucket is lost.
  bool SettleBucket(uint32_t bucket);
  // The update slots [from, to) of one version of a bucket's file that an
  // append filled and nobody has written to the disk yet.
  struct Unsynced {
    uint32_t version = 0, from = 0, to = 0;
  };
  // Appends an entry and writes it to the disk, or, given `unsynced`, leaves
  // that to the caller (SyncEntries), which can then do it without the writer
  // lock.
  CE WriteEntry(uint32_t bucket, const ContainerKey& key, uint8_t status, const ContainerFileSpan* span,
                Unsynced* unsynced = nullptr);
  // Under the bucket mutex: what WriteEntry left unsynced, to the disk.
  void SyncEntries(uint32_t bucket, const Unsynced& unsynced);
  // A bucket whose announced file cannot be bound or whose new version could
  // not be written: no operation changes it any further.
  void MarkUnusable(uint32_t bucket, const char* why);
  // Remembers whether the last index write met a full disk.
  void NoteWrite(CE result);
  // The state of a key under its bucket mutex, refreshed first.
  bool LookupRefreshed(const ContainerKey& key, uint8_t channel, KeyMappingState* state);
  uint32_t* Word(uint32_t at) const;

  static inline std::chrono::milliseconds waitBound_{30000};

  std::thread::id writerOwner_;
  uint32_t writerCount_ = 0;
  std::mutex bucketMutexes_[kBuckets];
  std::atomic<std::thread::id> bucketHolders_[kBuckets];
  std::atomic<bool> unusable_[kBuckets] = {};
  std::atomic<bool> diskFull_{false};
  qhl::ShmemFile block_;
  FreeSpaceTable table_{nullptr};
  qhl::MutexLock writer_;
  SegmentInitCallback segmentInit_ = nullptr;
  void* segmentUser_ = nullptr;
  uint32_t segmentSize_ = 0;
  bool reconstructing_ = false;
  uint32_t headerArea_ = 0;
};

}  // namespace kavo
