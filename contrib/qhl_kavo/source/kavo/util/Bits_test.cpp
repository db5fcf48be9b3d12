/*
 * Checks the bit and byte functions against hand-computed values and against a vector of bools
 * that holds one element per bit. The random test applies the same change to the buffer and to the
 * model, then compares them whole, so a stray write outside the requested range also shows up.
 */
#include "kavo/Bits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kavo {
namespace {

// A bit-at-a-time model of the same buffer to compare every operation against.
std::vector<bool> Model(const std::vector<uint8_t>& b) {
  // The top bit of each byte goes first, so index i here is bit i in the library's numbering.
  std::vector<bool> bits;
  for (uint8_t byte : b)
    for (int i = 7; i >= 0; --i) bits.push_back(byte >> i & 1);
  return bits;
}

TEST(BitsTest, KnownLayout) {
  uint8_t b[2] = {0, 0};
  FillBitRange(b, 3, 13, true);
  // Bits 3 to 7 of the first byte and 0 to 4 of the second are set, ten in all.
  EXPECT_EQ(b[0], 0x1f);
  EXPECT_EQ(b[1], 0xf8);
  EXPECT_EQ(FindBit(b, 0, 16, true), 3u);
  EXPECT_EQ(FindBit(b, 3, 16, false), 13u);
  EXPECT_EQ(FindBit(b, 13, 16, true), 16u);
  EXPECT_TRUE(TestBitRange(b, 3, 13, true));
  // Bit 2 is still clear, so widening the range by one makes the test fail.
  EXPECT_FALSE(TestBitRange(b, 2, 13, true));
  EXPECT_TRUE(TestBitRange(b, 5, 5, false));
  EXPECT_EQ(CountBits(b, 0, 16), 10u);
  const uint8_t abc[] = {0xab, 0xcd, 0xef};
  EXPECT_EQ(ReadBits(abc, 4, 12), 0xbcdu);
  EXPECT_EQ(ReadBits(abc, 4, 0), 0u);
  EXPECT_EQ(PopCount64(0xf0f0f0f0f0f0f0f0ull), 32u);
  EXPECT_EQ(BitLength64(0), 0u);
  EXPECT_EQ(BitLength64(1), 1u);
  EXPECT_EQ(BitLength64(~0ull), 64u);
}

TEST(BitsTest, ReadBitsTouchesOnlyItsBytes) {
  // The 3-byte buffer ends where the read ends; ASan would catch a 9-byte read.
  std::vector<uint8_t> b = {0x12, 0x34, 0x56};
  EXPECT_EQ(ReadBits(b.data(), 20, 4), 0x6u);
  WriteBits(b.data(), 20, 4, 0xa);
  EXPECT_EQ(b[2], 0x5a);
}

// The fixed seed makes each run repeat the same rounds, so a reported round number can be
// reproduced.
TEST(BitsTest, RandomOperationsMatchModel) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> buf(40);
    for (auto& x : buf) x = static_cast<uint8_t>(rng());
    std::vector<bool> m = Model(buf);
    uint64_t total = buf.size() * 8;
    // to may equal from or total, which brings in empty ranges and ranges that end with the
    // buffer.
    uint64_t from = rng() % total, to = from + rng() % (total - from + 1);
    bool value = rng() & 1;
    switch (round % 6) {
      case 0: {
        FillBitRange(buf.data(), from, to, value);
        for (uint64_t i = from; i < to; ++i) m[i] = value;
        break;
      }
      case 1: {
        uint64_t expect = to;
        for (uint64_t i = from; i < to; ++i)
          if (m[i] == value) {
            expect = i;
            break;
          }
        EXPECT_EQ(FindBit(buf.data(), from, to, value), expect);
        break;
      }
      case 2: {
        uint64_t count = 0;
        for (uint64_t i = from; i < to; ++i) count += m[i];
        EXPECT_EQ(CountBits(buf.data(), from, to), count);
        break;
      }
      case 3: {
        uint32_t n = static_cast<uint32_t>(rng() % 65);
        // pos stays below 256 and n is at most 64, so the field ends within the 320 bits.
        uint64_t pos = rng() % (total - 64);
        uint64_t v = rng();
        WriteBits(buf.data(), pos, n, v);
        // The field's first bit is the highest of the n low bits of v; higher bits of v must have
        // no effect.
        for (uint32_t i = 0; i < n; ++i) m[pos + i] = v >> (n - 1 - i) & 1;
        uint64_t expect = 0;
        for (uint32_t i = 0; i < n; ++i) expect = expect << 1 | m[pos + i];
        EXPECT_EQ(ReadBits(buf.data(), pos, n), expect);
        break;
      }
      case 4: {
        std::vector<uint8_t> target(40);
        for (auto& x : target) x = static_cast<uint8_t>(rng());
        std::vector<bool> mt = Model(target);
        // Leaves room for the whole run: tpos plus its length never exceeds total.
        uint64_t tpos = rng() % (total - (to - from) + 1);
        CopyBits(buf.data(), target.data(), from, to, tpos);
        for (uint64_t i = from; i < to; ++i) mt[tpos + i - from] = m[i];
        EXPECT_EQ(Model(target), mt);
        break;
      }
      case 5: {
        uint64_t tpos = rng() % (total - (to - from) + 1);
        MoveBits(buf.data(), from, to, tpos);
        // The model's source bits are copied out first, because the target range may overlap them.
        std::vector<bool> src(m.begin() + from, m.begin() + to);
        for (uint64_t i = 0; i < src.size(); ++i) m[tpos + i] = src[i];
        break;
      }
    }
    // For the find, count and copy cases the model is unchanged, so this proves that the source
    // buffer was not modified.
    ASSERT_EQ(Model(buf), m) << "round " << round;
  }
}

TEST(BytesTest, Operations) {
  uint8_t a[3] = {0xf0, 0x0f, 0xaa}, b[3] = {0xff, 0x00, 0x0f}, t[3];
  AndBytes(t, a, b, 3);
  EXPECT_EQ(t[0], 0xf0);
  EXPECT_EQ(t[2], 0x0a);
  OrBytes(t, a, b, 3);
  EXPECT_EQ(t[1], 0x0f);
  EXPECT_EQ(t[2], 0xaf);
  XorBytes(t, a, b, 3);
  EXPECT_EQ(t[0], 0x0f);
  EXPECT_EQ(t[2], 0xa5);
  AndNotBytes(a, a, b, 3);  // target aliases a source
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(a[1], 0x0f);
  EXPECT_EQ(a[2], 0xa0);
  InvertBytes(a, 3);
  EXPECT_EQ(a[0], 0xff);
  uint8_t fill[7];
  const uint8_t pattern[3] = {1, 2, 3};
  FillPattern(fill, 7, pattern, 3);
  EXPECT_EQ(std::vector<uint8_t>(fill, fill + 7), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 1}));
  FillPattern(fill, 7, pattern, 0);
  EXPECT_EQ(fill[0], 1);
  const uint8_t zeros[5] = {0, 0, 0, 7, 0};
  EXPECT_EQ(FindByteNotEqual(zeros, 0, 5), zeros + 3);
  EXPECT_EQ(FindByteNotEqual(zeros, 0, 3), nullptr);
}

}  // namespace
}  // namespace kavo
