#include "base/string/Utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/string/Ellipsize.h"

namespace Corvanta::String {
namespace {

// "aé€😀": 1, 2, 3 and 4 bytes in UTF-8; 1, 1, 1 and 2 units in UTF-16.
const char kUtf8[] = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
const char16_t kUtf16[] = {u'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, 0};

TEST(Utf16ToUtf8, ConvertsPairsAndReportsCounts) {
  char out[32];
  size_t written = 0, read = 0;
  EXPECT_EQ(Utf16ToUtf8(out, sizeof out, kUtf16, -1, &written, &read), 0);
  EXPECT_STREQ(out, kUtf8);
  EXPECT_EQ(written, sizeof kUtf8);  // terminator included
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(Utf16ToUtf8Length(kUtf16, -1, &read), ptrdiff_t(sizeof kUtf8));

  const char16_t pair[] = {0xd83d, 0xde00, 0};
  EXPECT_EQ(Utf16ToUtf8(out, sizeof out, pair), 0);
  EXPECT_EQ(std::strlen(out), 4u);
}

TEST(Utf16ToUtf8, FailuresAreClearAndStayInBounds) {
  struct {
    std::vector<char16_t> units;  // exactly the units the source has
    ptrdiff_t count;
    size_t size;
    int result;
    const char* text;
  } cases[] = {
      {{u'a', 0xd83d}, 2, 16, -1, "a"},          // high surrogate last in the count
      {{u'a', u'b'}, 2, 16, -1, "ab"},           // count runs out before a terminator
      {{0xdc00, 0}, -1, 16, 0, "\xed\xb0\x80"},  // unpaired low surrogate, encoded as it is
      {{0xd800, u'x', 0}, -1, 16, 0, "\xed\xa0\x80x"},
      {{u'a', 0x20ac, 0}, -1, 3, 3, "a"},  // the euro's three bytes do not fit
      {{u'a', u'b', 0}, -1, 2, 1, "a"},    // no room for the terminator
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<char16_t> source = c.units;  // heap block of exactly this size
    source.shrink_to_fit();
    char out[24];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Utf16ToUtf8(out, c.size, source.data(), c.count, nullptr, nullptr), c.result) << i;
    EXPECT_STREQ(out, c.text) << i;
    EXPECT_EQ(out[c.size], '#') << i;
  }
  EXPECT_EQ(Utf16ToUtf8Length(nullptr, -1, nullptr), -1);
  const char16_t lone[] = {u'x', 0xd800};
  EXPECT_EQ(Utf16ToUtf8Length(lone, 2, nullptr), -1);
  EXPECT_EQ(Utf16ToUtf8Length(lone, 0, nullptr), -1);
}

TEST(Utf8ToUtf16, ConvertsAndRoundTrips) {
  char16_t out[16];
  size_t written = 0, read = 0;
  EXPECT_EQ(Utf8ToUtf16(out, 16, kUtf8, -1, &written, &read), 0);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(read, sizeof kUtf8);
  EXPECT_EQ(std::memcmp(out, kUtf16, sizeof kUtf16), 0);
  EXPECT_EQ(Utf8ToUtf16Length(kUtf8, -1, nullptr), 6);
  EXPECT_EQ(WideLength(out), 5u);
}

TEST(Utf8ToUtf16, TruncatedAndInvalidInputNeverReadsPast) {
  struct {
    std::string bytes;  // stored in a block of exactly this size, no terminator
    ptrdiff_t count;
    int result;
    ptrdiff_t length;
  } cases[] = {
      {"a\xe2\x82", 3, -3, -3},  // three-byte sequence cut by the count
      {"ab", 2, -1, -1},         // count runs out before a terminator
      {"\xf0\x9f", 2, -4, -4},
      {std::string("\xe2\0", 2), -1, -3, -3},                // terminator inside a sequence
      {std::string("\xe2(x\0", 4), -1, -3, -3},              // broken continuation byte
      {std::string("\x80x\0", 3), -1, -1, -1},               // byte that cannot lead
      {std::string("\xf8\x88\x80\x80\x80\0", 6), -1, 0, 2},  // beyond U+10FFFF: U+FFFD
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<char> source(c.bytes.begin(), c.bytes.end());
    source.shrink_to_fit();
    char16_t out[8];
    EXPECT_EQ(Utf8ToUtf16(out, 8, source.data(), c.count, nullptr, nullptr), c.result) << i;
    EXPECT_EQ(Utf8ToUtf16Length(source.data(), c.count, nullptr), c.length) << i;
  }
  char16_t out[2];
  EXPECT_EQ(Utf8ToUtf16(out, 2, "abc", -1, nullptr, nullptr), 1);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], 0);
}

TEST(Utf8, SequencesCountsAndCodePoints) {
  EXPECT_EQ(Utf8SequenceLength(""), 0);
  EXPECT_EQ(Utf8SequenceLength("a"), 1);
  EXPECT_EQ(Utf8SequenceLength("\xc3\xa9"), 2);
  EXPECT_EQ(Utf8SequenceLength("\xe2\x82\xac"), 3);
  EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x98\x80"), 4);
  EXPECT_EQ(Utf8SequenceLength("\x80"), 0);
  EXPECT_EQ(Utf8SequenceLength("\xff"), 0);

  size_t count = 0;
  EXPECT_TRUE(Utf8CharCount(kUtf8, std::strlen(kUtf8), &count));
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(Utf8CharCount(kUtf8, 5, &count));  // the euro cut short
  EXPECT_FALSE(Utf8CharCount("\x80", 1, &count));
  EXPECT_FALSE(Utf8CharCount("\xc3(", 2, &count));

  const char* cursor = kUtf8;
  std::vector<uint32_t> points;
  while (*cursor) points.push_back(DecodeUtf8(&cursor));
  EXPECT_EQ(points, (std::vector<uint32_t>{'a', 0xe9, 0x20ac, 0x1f600}));

  // A broken sequence before the terminator: U+FFFD, and the cursor stays on the terminator.
  const char broken[] = "\xe2\x82";
  cursor = broken;
  EXPECT_EQ(DecodeUtf8(&cursor), 0xfffdu);
  EXPECT_EQ(cursor, broken + 2);
  EXPECT_EQ(DecodeUtf8(&cursor), 0u);
  EXPECT_EQ(cursor, broken + 2);

  struct {
    uint32_t cp;
    const char* bytes;
  } encodings[] = {{'a', "a"},
                   {0xe9, "\xc3\xa9"},
                   {0x1f600, "\xf0\x9f\x98\x80"},
                   {0x7fffffff, "\xfd\xbf\xbf\xbf\xbf\xbf"},
                   {0x80000000u, "\xef\xbf\xbd"}};
  for (const auto& e : encodings) {
    char buffer[7];
    EXPECT_EQ(EncodeUtf8(buffer, e.cp), std::strlen(e.bytes));
    EXPECT_STREQ(buffer, e.bytes);
  }
}

TEST(EllipsizeMiddle, KeepsWholeCodePointsAtBothEnds) {
  char out[64];
  EXPECT_STREQ(EllipsizeMiddle("0123456789", out, sizeof out, 7), "01...89");
  EXPECT_STREQ(EllipsizeMiddle("0123456789", out, sizeof out, 8), "01...789");
  EXPECT_STREQ(EllipsizeMiddle("short", out, sizeof out, 7), "short");
  // Ten two-byte letters: two from the front, two from the back, none split.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xc3\xa9";
  EXPECT_STREQ(EllipsizeMiddle(wide.c_str(), out, sizeof out, 7), "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9");
  EXPECT_EQ(EllipsizeMiddle("abc", out, 2, 7), nullptr);
  EXPECT_EQ(EllipsizeMiddle("abc", out, sizeof out, 2), nullptr);
  EXPECT_EQ(EllipsizeMiddle(nullptr, out, sizeof out, 7), nullptr);
}

}  // namespace
}  // namespace Corvanta::String
