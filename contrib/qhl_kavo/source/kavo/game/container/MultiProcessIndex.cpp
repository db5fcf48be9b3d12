/*
 * Carries out the operations of the shared index: finding, adding, removing and listing keys, and
 * recording which bytes of a key's span are resident. A key and its channel select a bucket, whose
 * table answers reads and takes appended updates; file space comes from one free-space table in
 * the shared block. Whatever changes the index takes the writer lock first and bucket mutexes
 * second, while lookups take bucket mutexes alone. New keys enter through allocation in normal
 * use, but through direct insertion followed by a completing call during a reconstruction.
 */
#include "kavo/game/container/MultiProcessIndex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/log/crv/Record.h"
#include "kavo/game/container/internal/IndexLog.h"

namespace kavo {
using namespace shared_index;

bool MultiProcessIndex::GetIndexInfo(ContainerIndexInfo* info) {
  // The return value is a failure flag. Without the writer lock info stays untouched; without the
  // free-space table it still receives the counts of the bucket tables.
  if (AcquireWriter() != CE_SUCCESS) return true;
  // Ascending order matters: GetKeyStates also takes all bucket mutexes, and two threads locking
  // them in different orders could block each other for good.
  for (uint32_t b = 0; b < kBuckets; ++b) LockBucket(b);
  *info = ContainerIndexInfo{};
  // One table can speak for the layout, since binding refuses buckets whose segment bits differ.
  tables_[0]->DescribeLayout(info);
  const auto visit = KeyMappingTable::CountHeld;
  for (auto& table : tables_)
    if (table->IsBound()) table->Enumerate(visit, info, false);
  bool failed = false;
  if (FreeSpaceTable* table = _GetFreeSpaceTable()) {
    table->GetTotals(&info->bytesAvailable, &info->freeSpans);
  } else {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel,
            "_GetFreeSpaceTable() failed (GetIndexInfo) bytes available: %d, spans free: %d")
        .AddUInt64(info->bytesAvailable)
        .AddUInt(info->freeSpans)
        .Emit();
    failed = true;
  }
  for (uint32_t b = kBuckets; b-- > 0;) UnlockBucket(b);
  ReleaseWriter();
  return failed;
}

// Mode 0 removes the listed keys and stops at the first failure, leaving earlier removals in
// place. Mode 1 removes the channel's keys that are not listed. A count of zero returns before the
// mode is looked at, so an empty list in mode 1 removes nothing.
CE MultiProcessIndex::RemoveKeys(uint32_t count, uint32_t keySize, const uint8_t* const* keys, uint32_t mode,
                                 const RemovalCallback& removed, uint8_t channel) {
  if (count == 0) return CE_SUCCESS;
  if (mode > 1) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  // At most 9 bytes of a key count: a keySize of 16 gives 9, a keySize of 5 stays 5 and makes mode
  // 1 compare prefixes.
  const uint32_t n = std::min<uint32_t>(keySize, 9);
  CE result = CE_SUCCESS;
  if (mode == 0) {
    for (uint32_t i = 0; i < count && result == CE_SUCCESS; ++i) {
      ContainerKey key;
      std::memcpy(key.bytes, keys[i], n);
      const uint32_t bucket = GetBucket(key.bytes, channel);
      LockBucket(bucket);
      // The lookup is needed only to tell the callback which span goes away, and it has to come
      // before the removal entry. The callback runs with the writer lock and this bucket's mutex
      // held.
      if (removed) {
        KeyMappingState state;
        if (!RefreshBucket(bucket))
          result = CE_FAILURE;
        else {
          tables_[bucket]->Lookup(key, &state);
          if (!state.exists)
            result = CE_NOT_FOUND;
          else {
            ContainerFileSpan span{state.location, state.size};
            removed(key, span);
            result = WriteEntry(bucket, key, KMU_REMOVE, nullptr);
          }
        }
      } else {
        result = WriteEntry(bucket, key, KMU_REMOVE, nullptr);
      }
      UnlockBucket(bucket);
    }
    ReleaseWriter();
    return result;
  }
  // Mode 1: keep only the listed keys of this channel.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // Sorting by bucket and then by key bytes makes each bucket's keys one contiguous run of
  // `order`, so a single forward pass over the list serves all buckets.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    uint32_t ba = GetBucketOfPrefix(keys[a], n, channel), bb = GetBucketOfPrefix(keys[b], n, channel);
    return ba != bb ? ba < bb : std::memcmp(keys[a], keys[b], n) < 0;
  });
  // The visitor is a lambda without captures, so all it needs reaches it through the user pointer.
  struct Walk {
    MultiProcessIndex* self;
    const uint8_t* const* keys;
    const uint32_t* group;
    size_t size;
    // Moves only forward, which relies on Enumerate visiting keys in ascending byte order, the
    // order the group is sorted in.
    size_t cursor;
    uint32_t n;
    uint8_t channel;
    uint32_t bucket;
    const RemovalCallback* removed;
    bool full;
  };
  size_t at = 0;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    size_t end = at;
    while (end < count && GetBucketOfPrefix(keys[order[end]], n, channel) == b) ++end;
    LockBucket(b);
    // One pass is enough unless the update section fills up. Then a new version is written and
    // announced, and the next pass refreshes the bucket and walks it again from the start; 64
    // bounds the repetition.
    for (int pass = 0; pass < 64 && RefreshBucket(b) && SettleBucket(b); ++pass) {
      // Noted before the walk so that all removals of a pass reach the disk in one sync: 10 slots
      // used before and 25 after give the range from 10 to 25.
      const uint32_t used = tables_[b]->UsedUpdateSlots();
      Walk walk{this, keys, order.data() + at, end - at, 0, n, channel, b, &removed, false};
      auto visit = [](void* user, const ContainerKey& key, KeyMappingState& state) {
        Walk& w = *static_cast<Walk*>(user);
        // The channel takes part in choosing the bucket, so a key that would not land here under
        // this channel was stored under another one and is kept.
        if (GetBucketOfPrefix(key.bytes, w.n, w.channel) != w.bucket) return true;
        while (w.cursor < w.size && std::memcmp(w.keys[w.group[w.cursor]], key.bytes, w.n) < 0) ++w.cursor;
        if (w.cursor < w.size && std::memcmp(w.keys[w.group[w.cursor]], key.bytes, w.n) == 0) return true;
        CE appended = w.self->tables_[w.bucket]->AppendUpdate(key, KMU_REMOVE, nullptr);
        // A full section is no error: returning false ends the enumeration, and the loop outside
        // makes room.
        if (appended == CE_internal_UPDATE_SECTION_FULL) {
          w.full = true;
          return false;
        }
        if (appended == CE_SUCCESS && *w.removed) {
          ContainerFileSpan span{state.location, state.size};
          (*w.removed)(key, span);
        }
        return true;
      };
      tables_[b]->Enumerate(visit, &walk, false);
      tables_[b]->SyncUpdates(used, tables_[b]->UsedUpdateSlots());
      if (!walk.full) break;
      uint32_t version = 0;
      if (tables_[b]->WriteNewVersion(&version) != CE_SUCCESS) break;
      if (version != tables_[b]->GetVersion()) PublishVersion(b, version);
    }
    UnlockBucket(b);
    at = end;
  }
  ReleaseWriter();
  return CE_SUCCESS;
}

// Writes and announces a new version of each bucket that can be refreshed and settled. A full disk
// ends the loop with CE_DISK_FULL and leaves the bucket usable for another try; another write
// error marks only that bucket unusable and the loop goes on.
CE MultiProcessIndex::Flush() {
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  CE result = CE_SUCCESS;
  for (uint32_t b = 0; b < kBuckets && result == CE_SUCCESS; ++b) {
    LockBucket(b);
    if (RefreshBucket(b) && SettleBucket(b)) {
      uint32_t version = 0;
      CE written = tables_[b]->WriteNewVersion(&version);
      NoteWrite(written);
      if (written == CE_DISK_FULL)
        result = written;
      else if (written != CE_SUCCESS)
        MarkUnusable(b, "a new version could not be written");
      else if (version != tables_[b]->GetVersion()) {
        // Announce first, then refresh: the refresh follows the published number and moves this
        // process to the new file.
        PublishVersion(b, version);
        RefreshBucket(b);
      }
    }
    UnlockBucket(b);
  }
  ReleaseWriter();
  return result;
}

// Works in stages: see that the key is new, take a span, let the callback fill it, then append the
// entry. The writer lock is dropped around both callbacks, so what was checked before them may no
// longer hold afterwards. With CE_EXISTS the span returned is that of the stored key.
CE MultiProcessIndex::AllocateKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint32_t size,
                                         const AllocationCallback& allocated, uint8_t channel) {
  // A reconstructing index has not built its free-space table; it takes keys with known spans
  // through InsertKeyMapping.
  if (reconstructing_) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  KeyMappingState state;
  const bool refreshed = RefreshBucket(bucket);
  if (refreshed) tables_[bucket]->Lookup(key, &state);
  UnlockBucket(bucket);
  if (!refreshed) {
    ReleaseWriter();
    return CE_FAILURE;
  }
  if (state.exists) {
    ReleaseWriter();
    *span = {state.location, state.size};
    return CE_EXISTS;
  }
  FreeSpaceTable* table = _GetFreeSpaceTable();
  if (table == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel,
            "_GetFreeSpaceTable() failed (AllocateKeyMapping) bucketIndex %d channel %d")
        .AddUInt(bucket)
        .AddInt(channel)
        .Emit();
    ReleaseWriter();
    return CE_FAILURE;
  }
  // Without a callback nobody can prepare a segment, so zero is passed. The division in the loop
  // relies on Allocate not asking for preparation in that case.
  const uint32_t segmentSize = segmentInit_ ? segmentSize_ : 0;
  ContainerFileSpan a;
  FreeSpaceTable::Result got = table->Allocate(&a, size, segmentSize, headerArea_);
  while (got == FreeSpaceTable::kPrepareSegment) {
    ReleaseWriter();
    const uint64_t prepared = a.offset;
    // With a segment size of 1073741824, offset 2147483648 is segment 2. The number is passed in 8
    // bits.
    CE init = segmentInit_(segmentUser_, static_cast<uint8_t>(a.offset / segmentSize), a.size, 16);
    NoteWrite(init);
    if (init != CE_SUCCESS) {
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel,
              "SegmentInitCallback() failed (AllocateKeyMapping) bucketIndex %d channel %d error %s")
          .AddUInt(bucket)
          .AddInt(channel)
          .AddString(GetContainerErrorName(init))
          .Emit();
      return init;
    }
    if ((locked = AcquireWriter()) != CE_SUCCESS) return locked;
    // Other writers may have used the table while the lock was released, so the span is asked for
    // anew.
    got = table->Allocate(&a, size, segmentSize, headerArea_);
    // Being sent to the same offset right after preparing it would repeat without end; a segment
    // size of zero asks for the span without that step.
    if (got == FreeSpaceTable::kPrepareSegment && a.offset == prepared) got = table->Allocate(&a, size, 0, headerArea_);
  }
  if (got != FreeSpaceTable::kAllocated) {
    ReleaseWriter();
    return CE_INSUFFICIENT_CAPACITY;
  }
  uint8_t status = KMU_ADD_NON_RESIDENT;
  bool partial = false;
  ContainerFileSpan b = a;
  if (allocated) {
    // The span is this call's alone: its bytes are written and flushed
    // without the writer lock, so that other writers, of this process and of
    // others, go on meanwhile.
    ReleaseWriter();
    if (!allocated(key, b)) return CE_INTERRUPTED;
    // The callback may narrow b to the part it filled. For a at 1000 with size 100, b at 1020 with
    // size 30 ends at 1050 and is partly resident; b at 1080 with size 30 ends at 1110, beyond
    // 1100, and fails. A size of zero leaves the whole span non-resident.
    if (b.offset == a.offset && b.size == a.size)
      status = KMU_ADD_RESIDENT;
    else if (b.size != 0 && (b.offset < a.offset || b.offset + b.size > a.offset + a.size))
      return CE_FAILURE;
    else
      partial = b.size != 0;
    if ((locked = AcquireWriter()) != CE_SUCCESS) return locked;
  }
  LockBucket(bucket);
  Unsynced unsynced;
  CE result = WriteEntry(bucket, key, status, &a, &unsynced);
  // The first entry records the whole span as non-resident, and this one then marks the filled
  // part.
  if (result == CE_SUCCESS && partial) result = WriteEntry(bucket, key, KMU_ADD_RESIDENT_SPAN, &b, &unsynced);
  if (result == CE_EXISTS) {
    // Stored by another writer meanwhile: its span, as for a key found at
    // the start.
    KeyMappingState found;
    tables_[bucket]->Lookup(key, &found);
    *span = {found.location, found.size};
  }
  // The writer lock goes before the slow disk write so that other writers need not wait for it.
  // The bucket mutex stays until the noted slots are written.
  ReleaseWriter();
  SyncEntries(bucket, unsynced);
  UnlockBucket(bucket);
  if (result == CE_SUCCESS) *span = a;
  return result;
}

// Gives a segment's 16 headers one key per bucket and places them side by side at the segment's
// start. A count other than 16 ends the process rather than returning an error.
CE MultiProcessIndex::AllocateSegmentHeaders(uint8_t* keys, const uint8_t* baseKey, uint8_t segment, uint8_t count,
                                             uint8_t headerSize) {
  if (count != 16) std::abort();
  if (reconstructing_) return CE_INVALID_ARGUMENT;
  ContainerKey made[kBuckets];
  for (uint32_t i = 0; i < kBuckets; ++i) {
    std::memcpy(made[i].bytes, baseKey, 9);
    made[i].bytes[1] = segment;
    // Byte 0 is varied until the key falls into bucket i under channel 1, while byte 1 holds the
    // segment. Values 0 to 254 are tried; reaching 255 means none fitted.
    uint32_t v = 0;
    for (; v < 255; ++v) {
      made[i].bytes[0] = static_cast<uint8_t>(v);
      if (GetBucket(made[i].bytes, 1) == i) break;
    }
    if (v == 255) std::abort();
    std::memcpy(keys + 9 * i, made[i].bytes, 9);
  }
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  // All keys are checked before any space is reserved, so one that exists already costs nothing.
  for (uint32_t i = 0; i < kBuckets; ++i) {
    LockBucket(i);
    KeyMappingState state;
    bool ok = RefreshBucket(i);
    if (ok) tables_[i]->Lookup(made[i], &state);
    UnlockBucket(i);
    if (!ok || state.exists) {
      ReleaseWriter();
      return ok ? CE_EXISTS : CE_FAILURE;
    }
  }
  FreeSpaceTable* table = _GetFreeSpaceTable();
  if (table == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "_GetFreeSpaceTable() failed (AllocateSegmentHeaders)").Emit();
    ReleaseWriter();
    return CE_FAILURE;
  }
  const uint64_t base = uint64_t{segment} * segmentSize_;
  // For segment 2 of size 1073741824 and a headerSize of 30 this reserves 480 bytes at 2147483648;
  // header 5 then starts 150 bytes in.
  if (table->Reserve({base, 16u * headerSize}) != 0) {
    ReleaseWriter();
    return CE_INSUFFICIENT_CAPACITY;
  }
  CE result = CE_SUCCESS;
  for (uint32_t i = 0; i < kBuckets && result == CE_SUCCESS; ++i) {
    LockBucket(i);
    ContainerFileSpan span{base + uint64_t{i} * headerSize, headerSize};
    result = WriteEntry(i, made[i], KMU_ADD_RESIDENT, &span);
    UnlockBucket(i);
  }
  ReleaseWriter();
  return result;
}

// The caller already knows where the data lies, so no space is taken from the free-space table. A
// key inserted twice keeps its first span and gives CE_EXISTS.
CE MultiProcessIndex::InsertKeyMapping(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                       uint8_t channel) {
  if (!reconstructing_) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  KeyMappingState state;
  tables_[bucket]->Lookup(key, &state);
  CE result =
      state.exists ? CE_EXISTS : WriteEntry(bucket, key, resident ? KMU_ADD_RESIDENT : KMU_ADD_NON_RESIDENT, &span);
  UnlockBucket(bucket);
  ReleaseWriter();
  return result;
}

CE MultiProcessIndex::CompleteReconstruction() {
  if (!reconstructing_) return CE_INVALID_ARGUMENT;
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  CE result = CE_SUCCESS;
  for (uint32_t b = 0; b < kBuckets && result == CE_SUCCESS; ++b) {
    LockBucket(b);
    if (tables_[b]->IsStaging()) {
      uint32_t version = 0;
      result = tables_[b]->CommitStaging(&version);
      // Commit, announce, then bind under the final name. The first failure ends the loop, and
      // buckets announced before it stay announced.
      if (result == CE_SUCCESS) {
        PublishVersion(b, version);
        if (tables_[b]->Bind(version) != CE_SUCCESS) result = CE_FAILURE;
      }
    }
    UnlockBucket(b);
  }
  ReleaseWriter();
  return result;
}

CE MultiProcessIndex::SetResidency(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                   uint8_t channel) {
  CE locked = AcquireWriter();
  if (locked != CE_SUCCESS) return locked;
  const uint32_t bucket = GetBucket(key.bytes, channel);
  LockBucket(bucket);
  KeyMappingState state;
  CE result = CE_SUCCESS;
  if (!RefreshBucket(bucket))
    result = CE_FAILURE;
  else {
    // The given span counts from the start of the key's data, so the key must be found first: with
    // a location of 5000, offset 100 and size 50 become 5100 to 5150.
    tables_[bucket]->Lookup(key, &state);
    ContainerFileSpan absolute;
    if (!state.exists)
      result = CE_NOT_FOUND;
    else if (!MakeAbsolute(state, span, &absolute))
      result = CE_INVALID_ARGUMENT;
    else
      result = WriteEntry(bucket, key, resident ? KMU_ADD_RESIDENT_SPAN : KMU_REMOVE_RESIDENT_SPAN, &absolute);
  }
  UnlockBucket(bucket);
  ReleaseWriter();
  return result;
}

CE MultiProcessIndex::CheckResidency(const ContainerKey& key, const ContainerFileSpan& span, uint8_t channel) {
  KeyMappingState state;
  if (!LookupRefreshed(key, channel, &state)) return CE_FAILURE;
  if (!state.exists) return CE_NOT_FOUND;
  ContainerFileSpan absolute;
  if (!MakeAbsolute(state, span, &absolute)) return CE_INVALID_ARGUMENT;
  // The whole range has to be covered; one missing byte gives CE_NOT_RESIDENT.
  return state.resident.Covered(absolute.offset, absolute.offset + absolute.size) ? CE_SUCCESS : CE_NOT_RESIDENT;
}

CE MultiProcessIndex::GetResidencySpans(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                        ContainerFileSpan* spans, uint32_t capacity, uint32_t* count, uint8_t channel) {
  *count = 0;
  KeyMappingState state;
  if (!LookupRefreshed(key, channel, &state)) return CE_FAILURE;
  if (!state.exists) return CE_NOT_FOUND;
  ContainerFileSpan absolute;
  if (!MakeAbsolute(state, span, &absolute)) return CE_INVALID_ARGUMENT;
  ListSpans(absolute, state, resident, spans, capacity, count);
  // The count can exceed the capacity, so only entries that fit are turned back into offsets
  // relative to the key. A null array skips this step.
  for (uint32_t i = 0; i < std::min(*count, capacity) && spans; ++i) spans[i].offset -= state.location;
  return CE_SUCCESS;
}

bool MultiProcessIndex::GetKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint8_t channel) {
  KeyMappingState state;
  if (!LookupRefreshed(key, channel, &state) || !state.exists) return false;
  *span = {state.location, state.size};
  return true;
}

bool MultiProcessIndex::EnumerateKeyMappings(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count) {
  KeyMappingTable::SpanCollector store{keys, spans, *count};
  const auto visit = KeyMappingTable::SpanCollector::Visit;
  // Buckets are locked one at a time, so the listing is not a picture of a single moment: a bucket
  // already passed can change while a later one is read.
  for (uint32_t b = 0; b < kBuckets; ++b) {
    LockBucket(b);
    CE result = tables_[b]->IsBound() ? tables_[b]->Enumerate(visit, &store, false) : CE_SUCCESS;
    UnlockBucket(b);
    if (result != CE_SUCCESS) break;
  }
  *count = store.stored;
  return true;
}

bool MultiProcessIndex::GetKeyStates(const uint8_t* const* keys, uint32_t keySize, uint32_t count,
                                     ContainerKeyState* states, uint8_t channel) {
  if (count == 0) return true;
  // A reader: the bucket mutexes suffice, as for the single-key lookups.
  for (uint32_t b = 0; b < kBuckets; ++b) LockBucket(b);
  bool result = GetKeyStatesOfTables(keys, keySize, count, states, channel);
  for (uint32_t b = kBuckets; b-- > 0;) UnlockBucket(b);
  return result;
}

void MultiProcessIndex::SetSegmentInitCallback(SegmentInitCallback callback, void* user) {
  // No lock guards these two fields, so they have to be set before other threads allocate.
  segmentInit_ = callback;
  segmentUser_ = user;
}

}  // namespace kavo
