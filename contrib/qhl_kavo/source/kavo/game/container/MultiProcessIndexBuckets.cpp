// A bucket's file versions as every process sees them: following the
// announced version, announcing a new one, settling one a dead writer left,
// and appending an entry that may need a new version first.

#include <unistd.h>

#include <cstdlib>

#include "kavo/game/container/MultiProcessIndex.h"
#include "kavo/game/container/internal/IndexLog.h"

namespace kavo {
using namespace shared_index;

void MultiProcessIndex::MarkUnusable(uint32_t bucket, const char* why) {
  if (!unusable_[bucket].exchange(true)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexFileChannel, "index bucket %d can no longer be used: %s")
        .AddUInt(bucket)
        .AddString(why)
        .Emit();
  }
}

void MultiProcessIndex::NoteWrite(CE result) {
  if (result == CE_DISK_FULL)
    diskFull_ = true;
  else if (result == CE_SUCCESS)
    diskFull_ = false;
}

CE MultiProcessIndex::GetState() {
  for (const std::atomic<bool>& unusable : unusable_)
    if (unusable) return CE_FAILURE;
  return diskFull_ ? CE_DISK_FULL : CE_SUCCESS;
}

bool MultiProcessIndex::RefreshBucket(uint32_t bucket) {
  if (bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  if (unusable_[bucket]) return false;
  KeyMappingTable& table = *tables_[bucket];
  uint32_t version = PublishedVersion(bucket);
  if (table.GetVersion() >= version && table.IsBound()) return true;
  while (table.Bind(version) != CE_SUCCESS) {
    uint32_t again = PublishedVersion(bucket);
    if (again == version) {
      MarkUnusable(bucket, "the announced file does not bind");
      return false;
    }
    version = again;
  }
  return true;
}

void MultiProcessIndex::PublishVersion(uint32_t bucket, uint32_t version) {
  if (!HoldsWriter()) std::abort();
  uint32_t* word = Word(kPublishedAt + 4 * bucket);
  if (version > __atomic_load_n(word, __ATOMIC_ACQUIRE)) __atomic_store_n(word, version, __ATOMIC_RELEASE);
}

bool MultiProcessIndex::SettleBucket(uint32_t bucket) {
  if (!HoldsWriter()) std::abort();
  KeyMappingTable& table = *tables_[bucket];
  const uint32_t current = table.GetVersion();
  const uint32_t next = table.PendingSuccessor();
  if (next == 0 || next != current + 1 || PublishedVersion(bucket) != current) return true;
  if (table.Bind(next) == CE_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_WARNING, kIndexFileChannel,
            "announcing sequence number %d of bucket %d left unannounced by a writer that stopped")
        .AddUInt(next)
        .AddUInt(bucket)
        .Emit();
    PublishVersion(bucket, next);
    return true;
  }
  // Nothing usable was renamed into place: the bound file stays current.
  if (table.Bind(current) != CE_SUCCESS) {
    MarkUnusable(bucket, "the announced file does not bind");
    return false;
  }
  ::unlink(table.IndexPathOf(next).c_str());
  table.ClearPendingSuccessor();
  return true;
}

CE MultiProcessIndex::WriteEntry(uint32_t bucket, const ContainerKey& key, uint8_t status,
                                 const ContainerFileSpan* span, Unsynced* unsynced) {
  if (!HoldsWriter() || bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id())
    std::abort();
  if (unusable_[bucket]) return CE_FAILURE;
  if (!reconstructing_ && !(RefreshBucket(bucket) && SettleBucket(bucket))) return CE_FAILURE;
  KeyMappingTable& table = *tables_[bucket];
  CE result;
  uint32_t used = table.UsedUpdateSlots();
  while ((result = table.AppendUpdate(key, status, span)) == CE_internal_UPDATE_SECTION_FULL) {
    uint32_t version = 0;
    CE written = table.WriteNewVersion(&version);
    NoteWrite(written);
    if (written == CE_DISK_FULL) return written;
    if (written != CE_SUCCESS || version == table.GetVersion()) {
      MarkUnusable(bucket, "a new version could not be written");
      return CE_FAILURE;
    }
    if (reconstructing_) {
      if (table.Bind(version) != CE_SUCCESS) {
        MarkUnusable(bucket, "a new version does not bind");
        return CE_FAILURE;
      }
      continue;
    }
    PublishVersion(bucket, version);
    if (!RefreshBucket(bucket)) return CE_FAILURE;
    used = table.UsedUpdateSlots();
  }
  // On the disk before the caller is told: an acknowledged change survives a
  // power cut. A rebuild writes whole files at its end instead.
  if (result == CE_SUCCESS && !reconstructing_) {
    const Unsynced written{table.GetVersion(), used, table.UsedUpdateSlots()};
    if (unsynced == nullptr)
      SyncEntries(bucket, written);
    else if (unsynced->version != written.version)
      *unsynced = written;  // a merge wrote the earlier ones to the disk whole
    else
      unsynced->to = written.to;
  }
  // Other codes mean a damaged file or mapping; reported rather than fatal,
  // since the bytes come from another process.
  return result;
}

void MultiProcessIndex::SyncEntries(uint32_t bucket, const Unsynced& unsynced) {
  if (bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  // Bound to another version since: that one holds the entries and was
  // written to the disk whole before it was announced.
  if (tables_[bucket]->GetVersion() != unsynced.version) return;
  tables_[bucket]->SyncUpdates(unsynced.from, unsynced.to);
}

bool MultiProcessIndex::LookupRefreshed(const ContainerKey& key, uint8_t channel, KeyMappingState* state) {
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  bool ok = RefreshBucket(bucket);
  if (ok) tables_[bucket]->Lookup(key, state);
  UnlockBucket(bucket);
  return ok;
}

}  // namespace kavo
