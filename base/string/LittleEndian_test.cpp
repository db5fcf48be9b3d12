/*
 * Checks that 32-bit values are read, stored and appended lowest byte first, at unaligned
 * addresses too.
 */
#include "base/string/LittleEndian.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Corvanta::LittleEndian {
namespace {

TEST(LittleEndianTest, TheFirstByteIsTheLowest) {
  const uint8_t bytes[] = {0xEF, 0x01, 0x23, 0x45, 0x89};
  EXPECT_EQ(Load32(bytes), 0x452301EFu);
  EXPECT_EQ(Load32(bytes + 1), 0x89452301u) << "unaligned, and the top bit set";

  uint8_t out[5] = {};
  Store32(out + 1, 0xF00FBAAD);
  EXPECT_EQ(out[1], 0xAD);
  EXPECT_EQ(out[4], 0xF0);
  EXPECT_EQ(Load32(out + 1), 0xF00FBAADu);

  std::string text = "x";
  // The lowest byte, 0x61, is 'a' and comes first, so the hex digits read backwards against the
  // text.
  Append32(text, 0x64636261);
  EXPECT_EQ(text, "xabcd");
  std::vector<uint8_t> vector;
  Append32(vector, 0x01020304);
  EXPECT_EQ(vector, (std::vector<uint8_t>{4, 3, 2, 1}));
}

}  // namespace
}  // namespace Corvanta::LittleEndian
