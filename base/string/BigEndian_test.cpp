/*
 * Checks the big-endian loads and stores against fixed byte patterns: the fixed widths first, then
 * the any-width forms with guard bytes, then appending to growing containers.
 */
#include "base/string/BigEndian.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Corvanta::BigEndian {
namespace {

const uint8_t kBytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0, 0x0F};

TEST(BigEndianTest, FixedWidthsReadTheFirstByteAsTheHighest) {
  EXPECT_EQ(Load16(kBytes), 0x0123u);
  EXPECT_EQ(Load24(kBytes), 0x012345u);
  // Starting at offset 1 also exercises a pointer that need not be aligned.
  EXPECT_EQ(Load32(kBytes + 1), 0x23456789u);
  EXPECT_EQ(Load40(kBytes), 0x0123456789ull);
  EXPECT_EQ(Load64(kBytes + 1), 0x23456789ABCDEFF0ull);

  uint8_t out[8] = {};
  Store16(out, 0x0123);
  Store24(out + 2, 0x456789);
  // Store16 filled bytes 0-1 and Store24 bytes 2-4, so the five together read as one 40-bit
  // number.
  EXPECT_EQ(Load40(out), 0x0123456789ull);
  Store32(out, 0xF00FBAAD);
  EXPECT_EQ(Load32(out), 0xF00FBAADu);
  Store64(out, 0x0123456789ABCDEFull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), std::string(reinterpret_cast<const char*>(kBytes), 8));
}

// Any width, including none and more than eight bytes (only the last eight
// count; written, the leading ones are 0).
TEST(BigEndianTest, AnyWidthRoundTrips) {
  struct Case {
    size_t width;
    uint64_t value;
    uint64_t readBack;
  };
  const Case cases[] = {
      {0, 0x12, 0},
      {1, 0x1234, 0x34},
      {3, 0x123456, 0x123456},
      {5, 0x0123456789, 0x0123456789},
      {8, 0x0123456789ABCDEFull, 0x0123456789ABCDEFull},
      {10, 0x0123456789ABCDEFull, 0x0123456789ABCDEFull},
  };
  for (const Case& c : cases) {
    uint8_t out[12];
    // The non-zero fill exposes both a write past the width and a leading byte left unset.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(Store(out, c.width, c.value), out + c.width) << c.width;
    EXPECT_EQ(Load(out, c.width), c.readBack) << c.width;
    EXPECT_EQ(out[c.width], 0xEE) << c.width;  // nothing past the width
    for (size_t i = 8; i < c.width; ++i) {
      // For width 10 this checks out[1], then out[0].
      EXPECT_EQ(out[c.width - 1 - i], 0) << c.width;
    }
  }
  // Ten bytes shift the first two, 01 and 23, out of the result.
  EXPECT_EQ(Load(kBytes, 10), 0x456789ABCDEFF00Full);
}

TEST(BigEndianTest, AppendGrowsAnyByteString) {
  std::string text = "x";
  Append(text, 0x4142, 2);
  Append(text, 0x43, 3);
  // The explicit length 6 keeps the embedded zeros, at which a plain C string would end.
  EXPECT_EQ(text, std::string("xAB\0\0C", 6));
  std::vector<uint8_t> bytes;
  Append(bytes, 0x0102030405060708ull, 9);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace Corvanta::BigEndian
