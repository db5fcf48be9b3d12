/*
 * Checks the free space table on ordinary memory: how gaps become entries, first-fit allocation,
 * the preparation of segments and the undoing of an interrupted change. The tests build a table
 * through a small fixture and compare the entries read back with values worked out by hand. The
 * last test writes state, journal and count words at fixed byte offsets, so it must change along
 * with the block's layout.
 */
#include "kavo/game/container/FreeSpaceTable.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace kavo {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30, kMiB = uint64_t{1} << 20;

struct Table {
  // Words rather than bytes give the 4-byte alignment that the atomic accesses need. The view
  // keeps a pointer into this vector, so it must be declared after it, and a copied Table would
  // still look at the old memory.
  std::vector<uint32_t> words = std::vector<uint32_t>(FreeSpaceTable::kBytes / 4 + 1, 0);
  FreeSpaceTable view{reinterpret_cast<uint8_t*>(words.data())};
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }

  void Build(uint32_t bits, std::vector<FreeSpaceTable::UsedSpan> used, uint64_t maxSize) {
    // The closing record ends the last gap at maxSize; without it the space behind the last used
    // span would be missing.
    used.push_back(FreeSpaceTable::UsedSpan::Make(maxSize, 0xFFFFFFFFu));
    FreeSpaceTable::BuilderImpl builder(bits, std::move(used));
    ASSERT_EQ(builder.Build(&view), &view);
  }
  std::pair<uint64_t, uint64_t> Entry(uint32_t i) {
    uint64_t offset, size;
    view.GetEntry(i, &offset, &size);
    return {offset, size};
  }
};

TEST(FreeSpaceTableTest, AnEmptyContainerGetsOneEntryPerSegment) {
  Table t;
  t.Build(30, {}, uint64_t{1} << 38);
  EXPECT_EQ(t.view.GetState(), FreeSpaceTable::kValid);
  // 2^38 bytes in segments of 2^30 give 2^8 = 256 pieces, although the free space is one unbroken
  // range.
  ASSERT_EQ(t.view.Count(), 256u);
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(t.Entry(i), std::make_pair(i * kGiB, kGiB)) << i;
}

TEST(FreeSpaceTableTest, SizeClassesStartAt64Bytes) {
  struct {
    uint64_t size;
    uint32_t klass;
  } cases[] = {{63, FreeSpaceTable::kClasses},
               {64, 0},
               {95, 0},
               {96, 1},
               {128, 2},
               {191, 2},
               {192, 3},
               {uint64_t{1} << 31, 50},
               {3 * kGiB, 51},
               {uint64_t{1} << 40, 51}};
  // The sizes sit on both sides of the thresholds, such as 95 and 96, and 2^40 shows that the last
  // class is open upwards.
  for (auto& c : cases) EXPECT_EQ(FreeSpaceTable::ClassOf(c.size), c.klass) << c.size;

  // Gaps of 63 and 64 bytes between used spans: only the second is entered.
  Table t;
  using U = FreeSpaceTable::UsedSpan;
  // The gaps run from 1000 to 1063 and from 2063 to 2127. The last span ends at 3127, the maximum
  // size, so no gap follows it.
  t.Build(0, {U::Make(0, 1000), U::Make(1063, 1000), U::Make(2127, 1000)}, 3127);
  ASSERT_EQ(t.view.Count(), 1u);
  EXPECT_EQ(t.Entry(0), std::make_pair(uint64_t{2063}, uint64_t{64}));
}

TEST(FreeSpaceTableTest, WithTooManyPiecesTheLargestAreKeptInOffsetOrder) {
  // 2000 free pieces of 1 MiB (1 MiB used between them), then one of 1 GiB.
  std::vector<FreeSpaceTable::UsedSpan> used;
  // Used span i covers the odd MiB 2i + 1, which leaves the even ones free; the last span ends at
  // 4000 MiB, where the large gap starts.
  for (uint64_t i = 0; i < 2000; ++i) used.push_back(FreeSpaceTable::UsedSpan::Make(2 * i * kMiB + kMiB, kMiB));
  const uint64_t start = 4000 * kMiB;
  Table t;
  t.Build(0, used, start + kGiB);
  // The 1 GiB gap takes one of the 1090 places, so 1089 are left for the 1 MiB gaps and those at
  // the lowest offsets get them.
  ASSERT_EQ(t.view.Count(), 1090u);
  for (uint32_t i = 0; i < 1089; ++i) ASSERT_EQ(t.Entry(i), std::make_pair(2 * i * kMiB, kMiB)) << i;
  EXPECT_EQ(t.Entry(1089), std::make_pair(start, kGiB));
}

TEST(FreeSpaceTableTest, ASegmentStartIsPreparedBeforeItIsUsed) {
  Table t;
  using U = FreeSpaceTable::UsedSpan;
  // The single free byte at the end of the first segment is below the 64-byte minimum, so entry 0
  // is the second segment.
  t.Build(30, {U::Make(0, static_cast<uint32_t>(kGiB - 1))}, 2 * kGiB);  // the first segment is (almost) full
  ContainerFileSpan span;
  ASSERT_EQ(t.view.Allocate(&span, 100, static_cast<uint32_t>(kGiB), 480), FreeSpaceTable::kPrepareSegment);
  EXPECT_EQ(span.offset, kGiB);
  EXPECT_EQ(t.Entry(0), std::make_pair(kGiB, kGiB));  // unchanged
  ASSERT_EQ(t.view.Reserve({kGiB, 480}), 0);
  ASSERT_EQ(t.view.Allocate(&span, 100, static_cast<uint32_t>(kGiB), 480), FreeSpaceTable::kAllocated);
  EXPECT_EQ(span.offset, kGiB + 480);
  EXPECT_EQ(span.size, 100u);
  // The only entry now starts at 1 GiB + 580, after the header area and the 100 bytes.
  EXPECT_EQ(t.view.Reserve({0, 5}), 1);  // no entry holds it
}

TEST(FreeSpaceTableTest, AnExactFitLeavesAnEmptyEntryThatTotalsSkip) {
  Table t;
  using U = FreeSpaceTable::UsedSpan;
  // Two free pieces of 1000 bytes remain, at 0 and at 2000.
  t.Build(0, {U::Make(1000, 1000)}, 3000);
  uint64_t bytes;
  uint32_t entries;
  t.view.GetTotals(&bytes, &entries);
  EXPECT_EQ(bytes, 2000u);
  EXPECT_EQ(entries, 2u);
  ContainerFileSpan span;
  // A segment size of 0 turns the preparation answer off, so offset 0 is handed out at once.
  ASSERT_EQ(t.view.Allocate(&span, 1000, 0, 0), FreeSpaceTable::kAllocated);
  EXPECT_EQ(span.offset, 0u);
  t.view.GetTotals(&bytes, &entries);
  EXPECT_EQ(bytes, 1000u);
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(t.view.Count(), 2u);
  // An empty entry and one of 1000 bytes are left, and neither holds 1001.
  ASSERT_EQ(t.view.Allocate(&span, 1001, 0, 0), FreeSpaceTable::kNoRoom);
  ASSERT_EQ(t.view.Allocate(&span, 0, 0, 0), FreeSpaceTable::kAllocated);
  EXPECT_EQ(span.size, 0u);
}

TEST(FreeSpaceTableTest, AChangeLeftHalfDoneIsUndoneByTheNextAllocation) {
  Table t;
  t.Build(0, {}, 10000);
  ContainerFileSpan span;
  ASSERT_EQ(t.view.Allocate(&span, 100, 0, 0), FreeSpaceTable::kAllocated);
  // As a writer that died between the journal and the state reset leaves it:
  // state 2, the journal holding the old entry, the entry half rewritten.
  auto put = [&](uint32_t at, uint32_t v) { std::memcpy(t.bytes() + at, &v, 4); };
  // The journal names entry 0 with its values after the first allocation: offset 100 and size
  // 9900, each as a low and a high word.
  put(8, 0);
  put(12, 100);
  put(16, 0);
  put(20, 9900);
  put(24, 0);
  put(0, FreeSpaceTable::kChanging);
  // Byte 28 is where the size of entry 0 starts, so the entry is garbage until recovery restores
  // it.
  std::memset(t.bytes() + 28, 0xAB, 5);
  ASSERT_EQ(t.view.Allocate(&span, 50, 0, 0), FreeSpaceTable::kAllocated);
  EXPECT_EQ(span.offset, 100u);
  EXPECT_EQ(t.Entry(0), std::make_pair(uint64_t{150}, uint64_t{9850}));
  EXPECT_EQ(t.view.GetState(), FreeSpaceTable::kValid);

  // A journal naming no entry, or a count beyond the table, never reaches
  // outside it.
  put(0, FreeSpaceTable::kChanging);
  put(8, 5000);
  // Index 5000 lies past the single entry, so the state stays kChanging and the allocation is
  // refused.
  EXPECT_EQ(t.view.Allocate(&span, 1, 0, 0), FreeSpaceTable::kNoRoom);
  put(0, FreeSpaceTable::kValid);
  put(4, 0xFFFFFFFFu);
  EXPECT_EQ(t.view.Count(), FreeSpaceTable::kMaxEntries);
}

}  // namespace
}  // namespace kavo
