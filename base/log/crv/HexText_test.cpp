/*
 * Covers digit case, odd lengths, empty text and non-hex digits for the conversions in both
 * directions.
 */
#include "base/log/crv/HexText.h"

#include <string>

#include <gtest/gtest.h>

namespace crv {
namespace {

TEST(HexText, BytesToHexIsLowerCase) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x1B};
  // Exactly 2 * 4 digits fit; no terminator is written, so the string is built with its length.
  char text[8];
  EXPECT_EQ(BytesToHex(bytes, 4, text), 8u);
  EXPECT_EQ(std::string(text, 8), "000aff1b");
}

TEST(HexText, HexToBytesAcceptsEitherCase) {
  struct Case {
    const char* text;
    size_t result;
    std::string bytes;
  };
  // A result of 0 has three causes here: odd length, empty text and a non-hex digit.
  const Case cases[] = {{"0a0", 0, ""}, {"0A1b", 2, "\x0a\x1b"}, {"", 0, ""}, {"zz", 0, ""}, {"ffFF", 2, "\xff\xff"}};
  for (const Case& c : cases) {
    uint8_t out[8] = {};
    size_t n = HexToBytes(c.text, std::char_traits<char>::length(c.text), out);
    EXPECT_EQ(n, c.result) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
  }
}

TEST(HexText, IsHexString) {
  EXPECT_TRUE(IsHexString("", 0));
  EXPECT_TRUE(IsHexString("aB09", 4));
  EXPECT_FALSE(IsHexString("abc", 3));
  EXPECT_FALSE(IsHexString("ag", 2));
}

}  // namespace
}  // namespace crv
