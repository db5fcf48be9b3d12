/*
 * Checks the formatters and parsers against tables of values and expected texts. Buffers are
 * filled with '#' beforehand, so a byte written past the digits or past the given size shows up.
 * The parser cases look at both results, the count returned and the value stored.
 */
#include "base/log/crv/NumberText.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace crv {
namespace {

TEST(NumberText, FormatsWithoutTerminator) {
  struct Case {
    uint64_t value;
    const char* decimal;
    const char* hex;
    const char* octal;
  };
  // The largest 64-bit value gives the longest texts: 20 decimal, 16 hex and 22 octal digits.
  const Case cases[] = {{0, "0", "0", "0"},
                        {9, "9", "9", "11"},
                        {255, "255", "ff", "377"},
                        {UINT64_MAX, "18446744073709551615", "ffffffffffffffff", "1777777777777777777777"}};
  for (const Case& c : cases) {
    char buffer[32];
    memset(buffer, '#', sizeof(buffer));
    int n = FormatDecimal(c.value, buffer);
    EXPECT_EQ(std::string(buffer, n), c.decimal);
    // The byte after the digits still holds the filler, which proves that no terminator was
    // written.
    EXPECT_EQ(buffer[n], '#');
    n = FormatHex(c.value, buffer);
    EXPECT_EQ(std::string(buffer, n), c.hex);
    n = FormatOctal(c.value, buffer);
    EXPECT_EQ(std::string(buffer, n), c.octal);
  }
}

TEST(NumberText, BoundedFormsRefuseWhatDoesNotFit) {
  struct Case {
    uint64_t value;
    size_t size;
    int decimal_count;
    int hex_count;
  };
  // 100 needs three decimal digits but only two in hex ("64"), so with size 2 one form refuses and
  // the other writes. 0x1000 is 4096, four digits in both bases, and size 3 refuses both.
  const Case cases[] = {{0, 0, 0, 0}, {0, 1, 1, 1}, {100, 2, 0, 2}, {100, 3, 3, 2}, {0x1000, 3, 0, 0}};
  for (const Case& c : cases) {
    char buffer[32];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(FormatDecimal64(c.value, buffer, c.size), c.decimal_count) << c.value << "/" << c.size;
    EXPECT_EQ(FormatHex(c.value, buffer, c.size), c.hex_count) << c.value << "/" << c.size;
    EXPECT_EQ(buffer[c.size], '#');
  }
}

TEST(NumberText, ParsesLeadingDigits) {
  struct Case {
    const char* text;
    int read;
    uint64_t value;
  };
  const Case cases[] = {{"123abc", 3, 123},
                        {"abc", 0, 0},
                        {"", 0, 0},
                        {"007", 3, 7},
                        {"18446744073709551616", 20, 0}};  // wraps modulo 2^64
  for (const Case& c : cases) {
    // Starting from 99 shows that a 0 in the table was stored by the parser and not left over.
    uint64_t value = 99;
    EXPECT_EQ(ParseDecimal(&value, c.text), c.read) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  uint64_t value = 0;
  EXPECT_EQ(ParseDecimal64(&value, "12345", 3), 3);
  EXPECT_EQ(value, 123u);
}

TEST(NumberText, ParsesDoubles) {
  double value = 0;
  EXPECT_EQ(ParseDouble(&value, "2.5x"), 3);
  EXPECT_DOUBLE_EQ(value, 2.5);
  EXPECT_EQ(ParseDouble(&value, "1.25e2", 4), 4);  // only "1.25" is in the counted text
  EXPECT_DOUBLE_EQ(value, 1.25);
  std::string long_text(300, '1');
  // Of the 300 digits only 127 reach strtod, since one place of the 128-byte copy holds the
  // terminator.
  EXPECT_EQ(ParseDouble(&value, long_text.c_str(), long_text.size()), 127);
}

}  // namespace
}  // namespace crv
