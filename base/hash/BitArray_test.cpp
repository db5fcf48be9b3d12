/*
 * Exercises the bit array through its public functions: rounding and zeroing, ownership of
 * storage, the all-set check and byte ranges. Expected values sit on word, byte and array edges,
 * where the all-set check changes from one stage to the next.
 */
#include "base/hash/BitArray.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Corvanta {
namespace {

TEST(BitArray, CreateRoundsUpToWholeBytesAndZeroes) {
  BitArray a;
  ASSERT_TRUE(BitArray::Create(&a, 9));
  EXPECT_EQ(a.byteCount, 2u);
  EXPECT_EQ(a.bitCount, 9u);
  EXPECT_EQ(BitArray::PopCount(&a), 0u);
  BitArray::Set(&a, 0);
  // Bit 8 is the first bit of the second byte, so both bytes end up as 0x01.
  BitArray::Set(&a, 8);
  EXPECT_EQ(a.bytes[0], 0x01);
  EXPECT_EQ(a.bytes[1], 0x01);
  EXPECT_TRUE(BitArray::Test(&a, 8));
  EXPECT_FALSE(BitArray::Test(&a, 7));
  BitArray::Clear(&a, 8);
  EXPECT_FALSE(BitArray::Test(&a, 8));
  EXPECT_EQ(BitArray::PopCount(&a), 1u);
  BitArray::Release(&a);
  EXPECT_EQ(a.bytes, nullptr);
}

TEST(BitArray, CopyAndWrapKeepTheirStorage) {
  const uint8_t source[3] = {0xff, 0x0f, 0xaa};
  BitArray copy;
  ASSERT_TRUE(BitArray::CreateCopy(&copy, source, 20));
  EXPECT_NE(copy.bytes, source);
  EXPECT_EQ(std::memcmp(copy.bytes, source, 3), 0);
  // Twenty bits take three bytes, and the count covers all of the third: 8 + 4 + 4 = 16, though
  // only four of its bits lie inside the array.
  EXPECT_EQ(BitArray::PopCount(&copy), 16u);
  BitArray::Release(&copy);

  static int released = 0;
  static void* releasedStorage = nullptr;
  uint8_t bytes[4] = {0xff, 0xff, 0, 0};
  int token;
  BitArray wrapped;
  // Storage is a separate address from the bytes, which shows that release gets the storage
  // pointer. The lambda captures nothing, as a plain function pointer requires, hence the statics
  // above.
  BitArray::Wrap(&wrapped, bytes, 32, &token, [](void* s) {
    ++released;
    releasedStorage = s;
  });
  BitArray::ClearAll(&wrapped);
  EXPECT_EQ(bytes[0], 0);
  BitArray::Release(&wrapped);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(releasedStorage, &token);

  BitArray unowned;
  BitArray::Wrap(&unowned, bytes, 32, nullptr, nullptr);
  BitArray::Release(&unowned);  // nothing to release, must not crash
}

TEST(BitArray, AllSetUpToChecksWordsBytesAndBits) {
  uint8_t bytes[17];
  std::memset(bytes, 0xff, sizeof bytes);
  // Byte 8 holds bits 64 to 71, so the first 64-bit word passes and the next bit fails. Bit 200
  // lies past the 136 bits of the array.
  bytes[8] = 0x00;
  BitArray a;
  BitArray::Wrap(&a, bytes, 8 * sizeof bytes, nullptr, nullptr);
  struct {
    int64_t bit;
    bool all;
  } cases[] = {{-1, true}, {0, true}, {62, true}, {63, true}, {64, false}, {200, false}};
  for (const auto& c : cases) EXPECT_EQ(BitArray::AllSetUpTo(&a, c.bit), c.all) << c.bit;

  bytes[8] = 0xff;
  bytes[10] = 0x07;  // bits 80..82 set, 83.. clear
  // Bit 79 ends on a byte edge, 81 and 82 use the partial mask, and 83 widens it to 0x0f, which
  // 0x07 does not satisfy.
  struct {
    int64_t bit;
    bool all;
  } tail[] = {{79, true}, {81, true}, {82, true}, {83, false}, {135, false}};
  for (const auto& c : tail) EXPECT_EQ(BitArray::AllSetUpTo(&a, c.bit), c.all) << c.bit;
}

// Heap arrays of exact size, so a read past the last byte is caught under ASan.
TEST(BitArray, AllSetUpToStopsAtTheEndOfTheArray) {
  struct {
    uint64_t bits;
    int64_t bit;
    bool all;
  } cases[] = {{8, 7, true},    {8, 8, false},     {64, 63, true}, {64, 64, false}, {72, 71, true},
               {72, 72, false}, {72, 1000, false}, {12, 11, true}, {12, 12, false}};
  for (const auto& c : cases) {
    BitArray a;
    ASSERT_TRUE(BitArray::Create(&a, c.bits));
    // With each valid bit set, a false result can only come from the range check. In the 12-bit
    // array, bit 12 still lies in an allocated byte but is past the count.
    for (uint64_t i = 0; i < c.bits; ++i) BitArray::Set(&a, i);
    EXPECT_EQ(BitArray::AllSetUpTo(&a, c.bit), c.all) << c.bits << " bits, up to " << c.bit;
    BitArray::Release(&a);
  }
}

TEST(BitArray, ByteRangeCoversBothEnds) {
  uint8_t bytes[8] = {};
  BitArray a;
  BitArray::Wrap(&a, bytes, 64, nullptr, nullptr);
  int64_t first = -1, count = -1;
  EXPECT_EQ(BitArray::ByteRange(&a, 9, 40, &first, &count), bytes + 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(count, 5);
  // A range of one bit still spans one byte.
  EXPECT_EQ(BitArray::ByteRange(&a, 16, 16, &first, &count), bytes + 2);
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace Corvanta
