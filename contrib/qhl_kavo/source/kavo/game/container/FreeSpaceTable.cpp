/*
 * Keeps a bounded list of free file ranges in a flat block of memory and hands out space from it.
 * A builder sorts the used spans, walks the gaps between them and enters the gaps of the largest
 * size classes in offset order. Allocate and Reserve then move the front of one entry forward
 * through Change, which journals the old entry and flips the state word around the rewrite. Both
 * call Ready first, which rolls back an unfinished change, so neither touches an entry unless the
 * state is valid.
 */
#include "kavo/game/container/FreeSpaceTable.h"

#include <algorithm>
#include <cstring>

namespace kavo {
namespace {

// Layout: state, count, the journal's index, offset and size, then all sizes and after them all
// offsets, 5 bytes each. With 1090 entries the offsets start at 28 + 5450 = 5478 and end at 10928,
// which is kBytes.
constexpr uint32_t kStateAt = 0, kCountAt = 4, kJournalIndexAt = 8, kJournalOffsetAt = 12, kJournalSizeAt = 20;
constexpr uint32_t kSizesAt = 28, kOffsetsAt = 28 + 5 * FreeSpaceTable::kMaxEntries;

uint64_t Read40(const uint8_t* p) {
  return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
}
// Bits above the 40th are dropped, so offsets and sizes must stay below 2^40.
void Write40(uint8_t* p, uint64_t v) {
  for (int i = 4; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
// Needs 4-byte aligned memory. The journal's 64-bit values sit at 12 and 20, which are not
// multiples of 8, and go through as two words each.
uint32_t LoadWord(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE); }
void StoreWord(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }
void Fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Lower bound of class k, two classes to each doubling: 64, 96, 128, 192, 256. For k = 3 it is 96
// << 1 = 192.
uint64_t Threshold(uint32_t k) { return (k % 2 ? uint64_t{96} : uint64_t{64}) << (k / 2); }

}  // namespace

FreeSpaceTable::UsedSpan FreeSpaceTable::UsedSpan::Make(uint64_t location, uint32_t size) {
  UsedSpan span;
  Write40(span.bytes, location);
  for (int i = 0; i < 4; ++i) span.bytes[5 + i] = static_cast<uint8_t>(size >> (8 * i));
  return span;
}

uint32_t FreeSpaceTable::ClassOf(uint64_t size) {
  if (size < kMinPiece) return kClasses;
  // The last class, 51, has no upper bound, so 3 GiB and 1 TiB both land there.
  uint32_t k = 0;
  while (k + 1 < kClasses && Threshold(k + 1) <= size) ++k;
  return k;
}

FreeSpaceTable::BuilderImpl::BuilderImpl(uint32_t segmentBits, std::vector<UsedSpan> records)
    : segmentBits_(segmentBits), records_(std::move(records)) {
  // Location first (big-endian), then the size bytes as bytes: one memcmp.
  std::sort(records_.begin(), records_.end(),
            [](const UsedSpan& a, const UsedSpan& b) { return std::memcmp(a.bytes, b.bytes, 9) < 0; });
  // A first walk only counts the gaps of each class; Build repeats the same walk to write them.
  WalkGaps([&](uint64_t, uint64_t size) {
    uint32_t k = ClassOf(size);
    if (k < kClasses) ++classCounts_[k];
  });
  uint32_t left = kMaxEntries;
  // The largest classes take their places first. With one gap of 1 GiB and 2000 of 1 MiB, the
  // first takes 1 place, the others get the remaining 1089, and smaller classes get none.
  for (uint32_t k = kClasses; k-- > 0;) {
    budgets_[k] = std::min(classCounts_[k], left);
    left -= budgets_[k];
  }
  toWrite_ = kMaxEntries - left;
}

template <class Visit>
void FreeSpaceTable::BuilderImpl::WalkGaps(Visit visit) const {
  // A segment of 0 means gaps are not split. The test for 64 also keeps the shift within the width
  // of the type.
  const uint64_t segment = segmentBits_ == 0 || segmentBits_ >= 64 ? 0 : uint64_t{1} << segmentBits_;
  uint64_t p = 0;
  // Space behind the last record is not visited, so the list needs a closing record at the maximum
  // size for the tail to show up as a gap.
  for (const UsedSpan& record : records_) {
    const uint64_t location = Read40(record.bytes);
    const uint32_t size = uint32_t{record.bytes[5]} | uint32_t{record.bytes[6]} << 8 | uint32_t{record.bytes[7]} << 16 |
                          uint32_t{record.bytes[8]} << 24;
    while (p < location) {
      uint64_t end = location;
      // Cutting at the next segment boundary keeps a piece from spanning two segments. With 1 GiB
      // segments, a gap from 0.5 to 2.5 GiB becomes pieces of 0.5, 1 and 0.5 GiB.
      if (segment != 0) end = std::min(end, (p / segment + 1) * segment);
      visit(p, end - p);
      p = end;
    }
    // The maximum keeps p from moving back when a span repeats or lies inside an earlier one.
    p = std::max(p, location + size);
  }
}

FreeSpaceTable* FreeSpaceTable::BuilderImpl::Build(FreeSpaceTable* table) {
  if (table == nullptr) return nullptr;
  // The walk uses the budgets up, so it works on a copy and the builder can build again.
  uint32_t budgets[kClasses];
  std::memcpy(budgets, budgets_, sizeof budgets);
  table->SetCount(0);
  Fence();
  uint32_t count = 0;
  WalkGaps([&](uint64_t offset, uint64_t size) {
    uint32_t k = ClassOf(size);
    // Within a class the gaps at the lowest offsets win, since the walk runs in offset order.
    if (k == kClasses || budgets[k] == 0 || count == kMaxEntries) return;
    --budgets[k];
    table->SetEntry(count, offset, size);
    // The count rises only after its entry is written, so it does not cover an unwritten entry.
    table->SetCount(++count);
  });
  Fence();
  table->SetState(kValid);
  Fence();
  return table;
}

uint32_t FreeSpaceTable::GetState() const { return LoadWord(memory_ + kStateAt); }
void FreeSpaceTable::SetState(uint32_t state) { StoreWord(memory_ + kStateAt, state); }
uint32_t FreeSpaceTable::Count() const { return std::min(LoadWord(memory_ + kCountAt), kMaxEntries); }
void FreeSpaceTable::SetCount(uint32_t count) { StoreWord(memory_ + kCountAt, count); }

void FreeSpaceTable::GetEntry(uint32_t i, uint64_t* offset, uint64_t* size) const {
  *size = Read40(memory_ + kSizesAt + 5 * i);
  *offset = Read40(memory_ + kOffsetsAt + 5 * i);
}

void FreeSpaceTable::SetEntry(uint32_t i, uint64_t offset, uint64_t size) {
  Write40(memory_ + kSizesAt + 5 * i, size);
  Write40(memory_ + kOffsetsAt + 5 * i, offset);
}

// Replaces entry i so that Recover can undo a partial write. A writer that dies before the state
// is kChanging has not touched the entry; one that dies after it has left the old values in the
// journal.
void FreeSpaceTable::Change(uint32_t i, uint64_t newOffset, uint64_t newSize) {
  uint64_t offset, size;
  GetEntry(i, &offset, &size);
  StoreWord(memory_ + kJournalIndexAt, i);
  StoreWord(memory_ + kJournalOffsetAt, static_cast<uint32_t>(offset));
  StoreWord(memory_ + kJournalOffsetAt + 4, static_cast<uint32_t>(offset >> 32));
  StoreWord(memory_ + kJournalSizeAt, static_cast<uint32_t>(size));
  StoreWord(memory_ + kJournalSizeAt + 4, static_cast<uint32_t>(size >> 32));
  // The journal must be complete before the state points to it, or Recover could restore stale
  // values.
  Fence();
  SetState(kChanging);
  Fence();
  SetEntry(i, newOffset, newSize);
  Fence();
  SetState(kValid);
  Fence();
}

// Puts the old values back, so the unfinished change has no effect. The state stays kChanging
// until the entry is restored, so a writer that dies in here leaves the same work to the next one.
void FreeSpaceTable::Recover() {
  if (GetState() != kChanging) return;
  const uint32_t i = LoadWord(memory_ + kJournalIndexAt);
  // A journal that names no entry cannot come from a writer: leave the table
  // unusable rather than write outside it.
  if (i >= Count()) return;
  const uint64_t offset = LoadWord(memory_ + kJournalOffsetAt) | uint64_t{LoadWord(memory_ + kJournalOffsetAt + 4)}
                                                                     << 32;
  const uint64_t size = LoadWord(memory_ + kJournalSizeAt) | uint64_t{LoadWord(memory_ + kJournalSizeAt + 4)} << 32;
  SetEntry(i, offset, size);
  Fence();
  SetState(kValid);
  Fence();
}

// Stays false for a table that was not built and for a journal whose index is out of range.
bool FreeSpaceTable::Ready() {
  if (GetState() == kChanging) Recover();
  return GetState() == kValid;
}

FreeSpaceTable::Result FreeSpaceTable::Allocate(ContainerFileSpan* span, uint32_t size, uint32_t segmentSize,
                                                uint32_t headerArea) {
  if (!Ready()) return kNoRoom;
  if (size == 0) {
    *span = {0, 0};
    return kAllocated;
  }
  const uint32_t count = Count();
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset, entrySize;
    GetEntry(i, &offset, &entrySize);
    if (entrySize < size) continue;
    // Nothing is taken here. Once the caller has reserved the header area, the entry starts at,
    // say, 1 GiB + 480, which is no boundary, and the next call allocates.
    if (segmentSize != 0 && offset % segmentSize == 0 && entrySize >= headerArea) {
      // The segment starting here has not been prepared yet.
      span->offset = offset;
      // Capped at 32 bits, since an entry may be larger: 5 GiB is reported as 4 GiB - 1.
      span->size = static_cast<uint32_t>(std::min<uint64_t>(entrySize, UINT32_MAX));
      return kPrepareSegment;
    }
    span->offset = offset;
    span->size = size;
    // Taking 100 bytes from offset 0, size 10000 leaves offset 100, size 9900. An exact fit leaves
    // an entry of size 0 in its place, which later requests skip as too small.
    Change(i, offset + size, entrySize - size);
    return kAllocated;
  }
  return kNoRoom;
}

int FreeSpaceTable::Reserve(const ContainerFileSpan& span) {
  if (!Ready()) return 1;
  if (span.size == 0) return 0;
  const uint64_t end = span.offset + span.size;
  const uint32_t count = Count();
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset, size;
    GetEntry(i, &offset, &size);
    // One entry must hold the whole span; a span that crosses from one entry into its neighbour is
    // refused.
    if (offset <= span.offset && end <= offset + size) {
      // The entry restarts at the end of the span, so free bytes in front of the span leave the
      // table too: reserving 10 bytes at 50 from offset 0, size 100 leaves offset 60, size 40.
      Change(i, end, offset + size - end);
      return 0;
    }
  }
  return 1;
}

void FreeSpaceTable::GetTotals(uint64_t* bytes, uint32_t* entries) const {
  *bytes = 0;
  *entries = 0;
  const uint32_t count = Count();
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset, size;
    GetEntry(i, &offset, &size);
    *bytes += size;
    // Entries used up by an exact fit stay in the table with size 0 and are not counted.
    if (size != 0) ++*entries;
  }
}

}  // namespace kavo
