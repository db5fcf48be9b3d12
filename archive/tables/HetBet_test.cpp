/*
 * Checks the bit fields, the BET and the HET in memory, without an archive file. The table tests
 * create a table, set its layout or hash width, fill it and read it back; the save tests also load
 * it again from bytes. They then damage the saved header one case at a time and expect no table.
 * The HET tests need a BET beside the HET, since that is where hash2 is kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/tables/BetTable.h"
#include "archive/tables/BitFields.h"
#include "archive/tables/HetTable.h"

namespace {

BlockEntry Entry(uint64_t position, uint64_t size, uint32_t flags) {
  BlockEntry e;
  e.position = position;
  e.storedSize = size;
  e.fileSize = size;
  e.flags = flags;
  return e;
}

// The last offset makes each field end exactly at bit 200. The array isn't cleared between rounds,
// so a write must also clear one bits left by earlier fields.
TEST(BitFields, FieldsRoundTripAtEveryAlignmentAndStayInBounds) {
  Corvanta::BitArray array;
  ASSERT_TRUE(CreateBitArray(&array, 200, 0));
  for (uint32_t width : {1u, 7u, 8u, 13u, 33u, 64u}) {
    for (uint64_t offset : {0ull, 3ull, 9ull, 200ull - width}) {
      // Width 64 has its own value because shifting 1ull by 64 is undefined; width 13, for
      // example, gives 0x1A5A.
      const uint64_t value = width == 64 ? 0xF0E1D2C3B4A59687ull : (0x5A5A5A5A5A5A5A5Aull & ((1ull << width) - 1));
      ASSERT_TRUE(WriteBits(&array, offset, width, value));
      uint64_t read = 0;
      ASSERT_TRUE(ReadBits(&array, offset, width, &read));
      EXPECT_EQ(read, value) << width << "@" << offset;
    }
  }
  uint64_t read = 0;
  const std::vector<uint8_t> before(array.bytes, array.bytes + array.byteCount);
  // 190 + 11 is 201, one bit past the end, and the bytes must stay as they were.
  EXPECT_FALSE(WriteBits(&array, 190, 11, 0x7FF));
  EXPECT_EQ(std::vector<uint8_t>(array.bytes, array.bytes + array.byteCount), before);
  EXPECT_FALSE(ReadBits(&array, 195, 6, &read));
  // Adding 2 to this offset would wrap round to 1, so a check by plain addition would let it
  // through.
  EXPECT_FALSE(ReadBits(&array, ~0ull, 2, &read));
  FreeBitArray(&array);
}

// 0x1234 needs 13 bits and 300 needs 9; each field is as wide as its largest value, giving 31 bits
// per entry. The flag index takes no bits, yet the flags must still read back as 0x80000000.
TEST(BetTable, SingleFlagValueNeedsNoIndexBits) {
  std::vector<BlockEntry> blocks = {Entry(0x1234, 5, 0x80000000), Entry(0x20, 300, 0x80000000)};
  BetTable* bet = CreateBet(2, 0);
  ComputeBetLayout(bet, blocks);
  EXPECT_EQ(bet->bitCount[BetTable::POSITION], 13u);
  EXPECT_EQ(bet->bitCount[BetTable::FILE_SIZE], 9u);
  EXPECT_EQ(bet->bitCount[BetTable::FLAG_INDEX], 0u);
  EXPECT_EQ(bet->entrySize, 13u + 9 + 9);
  for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(WriteBetEntry(bet, i, blocks[i]));
  for (uint32_t i = 0; i < 2; ++i) {
    BlockEntry read;
    ASSERT_TRUE(ReadBetEntry(bet, i, &read));
    EXPECT_EQ(read.position, blocks[i].position);
    EXPECT_EQ(read.storedSize, blocks[i].storedSize);
    EXPECT_EQ(read.flags, 0x80000000u);
  }
  FreeBet(bet);
}

// The width is that of the flag count, not of the largest index: 4 values have indexes up to 3,
// which 2 bits would hold, yet 3 bits are expected. A single value is the exception, with none.
TEST(BetTable, FlagIndexWidthFollowsTheFlagCount) {
  struct Case {
    uint32_t flagCount;
    uint32_t bits;
  } cases[] = {{1, 0}, {2, 2}, {3, 2}, {4, 3}, {8, 4}};
  for (const Case& c : cases) {
    std::vector<BlockEntry> blocks;
    for (uint32_t i = 0; i < c.flagCount; ++i) blocks.push_back(Entry(i, i, 0x80000000 | i));
    BetTable* bet = CreateBet(c.flagCount, 0);
    ComputeBetLayout(bet, blocks);
    EXPECT_EQ(bet->bitCount[BetTable::FLAG_INDEX], c.bits) << c.flagCount;
    FreeBet(bet);
  }
  std::vector<BlockEntry> blocks = {Entry(1, 1, 0x80000000), Entry(2, 2, 0x81000000)};
  // Room for three entries means index 2 exists, so the refusal there can only come from the flag
  // value.
  BetTable* bet = CreateBet(3, 0);
  ComputeBetLayout(bet, blocks);
  EXPECT_TRUE(WriteBetEntry(bet, 0, blocks[0]));
  EXPECT_FALSE(WriteBetEntry(bet, 2, Entry(1, 1, 0x82000000)));  // a flag value it has never seen
  EXPECT_FALSE(WriteBetEntry(bet, 3, blocks[0]));                // past the entry array
  FreeBet(bet);
}

TEST(BetTable, SavedTableLoadsBackAndRefusesShortOrInconsistentData) {
  std::vector<BlockEntry> blocks = {Entry(100, 7, 0x80000000), Entry(4000, 90000, 0x81000200)};
  BetTable* bet = CreateBet(2, 0x200);
  ComputeBetLayout(bet, blocks);
  // With a width of 64, 8 bits belong to the HET's tag and 56 stay in the BET, which the hash2
  // value below fits.
  SetBetHashWidth(bet, 64);
  for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(WriteBetEntry(bet, i, blocks[i]));
  ASSERT_TRUE(SetBetHash2(bet, 1, 0x00ABCDEF01234567ull));
  std::vector<uint8_t> data(GetBetSize(bet));
  EXPECT_FALSE(SaveBlockTableToBuffer(bet, data.data(), static_cast<uint32_t>(data.size() - 1)));
  ASSERT_TRUE(SaveBlockTableToBuffer(bet, data.data(), static_cast<uint32_t>(data.size())));
  BetTable* loaded = LoadBet(data.data(), static_cast<uint32_t>(data.size()), 0x200);
  ASSERT_NE(loaded, nullptr);
  BlockEntry read;
  ASSERT_TRUE(ReadBetEntry(loaded, 1, &read));
  EXPECT_EQ(read.position, 4000u);
  EXPECT_EQ(read.fileSize, 90000u);
  EXPECT_EQ(read.flags, 0x81000200u);
  uint64_t hash2 = 0;
  ASSERT_TRUE(GetBetHash2(loaded, 1, &hash2));
  EXPECT_EQ(hash2, 0x00ABCDEF01234567ull);
  FreeBet(loaded);
  FreeBet(bet);

  struct Bad {
    const char* what;
    uint32_t offset;
    uint32_t value;
  } cases[] = {
      {"table size beyond the data", 0, 0xFFFF},
      {"entry count beyond the data", 4, 0x10000000},
      {"field past the entry", 16, 60},
      {"field wider than 64 bits", 36, 65},
      {"flag count beyond the data", 72, 0x40000000},
      {"name-hash array larger than computed", 68, 0x1000},
  };
  // Each case overwrites one 32-bit little-endian header word in a fresh copy, so the other words
  // stay valid.
  for (const Bad& c : cases) {
    std::vector<uint8_t> damaged = data;
    for (int i = 0; i < 4; ++i) damaged[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
    EXPECT_EQ(LoadBet(damaged.data(), static_cast<uint32_t>(damaged.size()), 0), nullptr) << c.what;
  }
  EXPECT_EQ(LoadBet(data.data(), 75, 0), nullptr);
  // A flag index beyond the flag list reads as a failure, not as some flag.
  BetTable* again = LoadBet(data.data(), static_cast<uint32_t>(data.size()), 0);
  ASSERT_NE(again, nullptr);
  // Two flag values give a 2-bit index, which can hold 3 although only 0 and 1 exist. Adding
  // entrySize addresses the second entry.
  ASSERT_TRUE(WriteBits(&again->entries, again->entrySize + again->bitOffset[BetTable::FLAG_INDEX],
                        again->bitCount[BetTable::FLAG_INDEX], 3));
  EXPECT_FALSE(ReadBetEntry(again, 1, &read));
  FreeBet(again);
}

// Asking for 3 entries gives 4 slots, so a fourth name still goes in. The BET has 5 entries, so
// the fifth insertion fails for want of a slot, not of a BET entry.
TEST(HetTable, FillsEverySlotThenFailsAfterAFullCycle) {
  HetTable* het = CreateHet(3, 64);
  ASSERT_NE(het, nullptr);
  EXPECT_EQ(het->slotCount, 4u);
  BetTable* bet = CreateBet(5, 0);
  SetBetHashWidth(bet, 64);
  const char* names[] = {"one", "two", "three", "four", "five"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(HetInsert(het, names[i], i, bet)) << names[i];
  EXPECT_FALSE(HetInsert(het, names[4], 4, bet));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(HetLookup(het, names[i], bet), i);
  // With no empty slot left, the probe for an absent name ends only on coming back to its start.
  EXPECT_EQ(HetLookup(het, "five", bet), kHetNotFound);
  FreeHet(het);
  FreeBet(bet);
}

// The name hash ignores letter case and the kind of slash, so both spellings give one hash. The
// second insertion fails and the first index stays.
TEST(HetTable, NamesThatHashAlikeCollide) {
  HetTable* het = CreateHet(8, 64);
  BetTable* bet = CreateBet(8, 0);
  SetBetHashWidth(bet, 64);
  EXPECT_TRUE(HetInsert(het, "Data/File.txt", 0, bet));
  EXPECT_FALSE(HetInsert(het, "data\\FILE.TXT", 1, bet));
  EXPECT_EQ(HetLookup(het, "DATA/file.txt", bet), 0u);
  FreeHet(het);
  FreeBet(bet);
}

TEST(HetTable, SavedTableLoadsBackAndRefusesInconsistentData) {
  HetTable* het = CreateHet(10, 64);
  BetTable* bet = CreateBet(10, 0);
  SetBetHashWidth(bet, 64);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(HetInsert(het, ("file" + std::to_string(i)).c_str(), i, bet));
  std::vector<uint8_t> data(GetHetSize(het));
  // 10 entries give 13 slots with 4-bit indexes: 52 bits, rounded up to 7 bytes.
  ASSERT_EQ(data.size(), 32u + 13 + (13 * 4 + 7) / 8);
  ASSERT_TRUE(SaveHashEntryTableToBuffer(het, data.data(), static_cast<uint32_t>(data.size())));
  HetTable* loaded = LoadHet(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_NE(loaded, nullptr);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(HetLookup(loaded, ("file" + std::to_string(i)).c_str(), bet), i);
  FreeHet(loaded);
  struct Bad {
    const char* what;
    uint32_t offset;
    uint32_t value;
  } cases[] = {
      {"table size beyond the data", 0, 0x1000},
      {"slot count not at the fill target", 8, 14},
      {"hash width above 64", 12, 65},
      {"hash width too small for a tag", 12, 8},
      {"index bits wider than an entry", 24, 9},
      {"index array larger than computed", 28, 100},
      {"entry count whose slots pass the data", 4, 3000},
  };
  for (const Bad& c : cases) {
    std::vector<uint8_t> damaged = data;
    for (int i = 0; i < 4; ++i) damaged[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
    if (c.offset == 4) {  // keep the slot count consistent so only the size check can refuse it
      // 4000 slots match 3000 entries, but their tags alone would exceed the 52 bytes of data.
      const uint32_t slots = 3000 * 100 / 75;
      for (int i = 0; i < 4; ++i) damaged[8 + i] = static_cast<uint8_t>(slots >> (8 * i));
    }
    EXPECT_EQ(LoadHet(damaged.data(), static_cast<uint32_t>(damaged.size())), nullptr) << c.what;
  }
  FreeHet(het);
  FreeBet(bet);
}

}  // namespace
