/*
 * Checks the ring's text, line count and length after appends that trim, blank, evict, wrap or cut
 * lines. Each ring comes from make_unique, which keeps its 4096-byte array off the stack. Most
 * tests read back through Recent, and the length checks include the one line feed stored after
 * each line.
 */
#include "base/log/crv/RingBuffer.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace crv::log {
namespace {

std::string Recent(const RingBuffer& ring, size_t size = 8192, int max_lines = 0, int* count = nullptr) {
  // The filler would show up in the result if GetRecentLines failed to write or to terminate its
  // text.
  std::string dest(size, '\x7f');
  int n = ring.GetRecentLines(dest.data(), dest.size(), max_lines);
  if (count != nullptr) *count = n;
  return dest.c_str();
}

TEST(RingBuffer, TrimsEndsAndBlanksInnerControlSpace) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  ring->AppendLine("  \t a\tb\r\nc \n ");
  EXPECT_EQ(Recent(*ring), "a b  c");
  // Six characters plus the line feed. The carriage return and the line feed between b and c each
  // become a blank of their own.
  EXPECT_EQ(ring->Length(), 7);
}

TEST(RingBuffer, BlanksControlSpaceAtEveryPositionOfLongLines) {
  const char controls[] = {'\t', '\v', '\f', '\r', '\n'};
  for (char control : controls) {
    // The line has 40 characters. Positions 0 and 39 are left out because white space there would
    // be trimmed, not blanked.
    for (int at = 1; at < 39; ++at) {
      // Bytes next to the control range and above 127 must stay as they are.
      std::string line = "a\x08\x0e\xc3\xa9" + std::string(35, 'z');
      std::string expected = line;
      line[at] = control;
      expected[at] = ' ';
      auto ring = std::make_unique<RingBuffer>(0, 0);
      ring->AppendLine(line.c_str());
      ASSERT_EQ(Recent(*ring), expected) << int(control) << " at " << at;
    }
  }
}

TEST(RingBuffer, BlankLineLeavesRingUnchanged) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  ring->AppendLine("kept");
  ring->AppendLine(" \t\r\n ");
  ring->AppendLine("");
  EXPECT_EQ(ring->CountLines(), 1);
  EXPECT_EQ(ring->Length(), 5);
}

TEST(RingBuffer, FullRingDropsJustEnoughOldestLines) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  // 40 lines of 99 characters plus line feed: 4000 of 4096 characters.
  for (int i = 0; i < 40; ++i) {
    std::string line = std::to_string(1000 + i) + std::string(95, 'x');
    ring->AppendLine(line.c_str());
  }
  ASSERT_EQ(ring->Length(), 4000);
  std::string hundred = "new" + std::string(97, 'y');
  ring->AppendLine(hundred.c_str());  // needs 101, 96 free: drop one line
  EXPECT_EQ(ring->CountLines(), 40);
  // Dropping the oldest line frees 99 + 1 characters, so 4000 - 100 + 101 = 4001.
  EXPECT_EQ(ring->Length(), 4001);
  int count = 0;
  std::string recent = Recent(*ring, 8192, 0, &count);
  EXPECT_EQ(count, 40);
  EXPECT_EQ(recent.substr(0, 4), "1001");
  EXPECT_TRUE(recent.ends_with(hundred));
}

TEST(RingBuffer, WrapsAroundTheEndOfItsArray) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  // These lines add up to well over 4096 characters, so the write position passes the end of the
  // array several times.
  for (int i = 0; i < 500; ++i) {
    std::string line = "line" + std::to_string(i) + std::string(i % 37, '.');
    ring->AppendLine(line.c_str());
  }
  int count = 0;
  std::string last = Recent(*ring, 8192, 2, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(last, "line498" + std::string(498 % 37, '.') + "\nline499" + std::string(499 % 37, '.'));
}

TEST(RingBuffer, LongLineIsCutTo4095Characters) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  ring->AppendLine("old");
  std::string huge(6000, 'h');
  ring->AppendLine(huge.c_str());
  EXPECT_EQ(ring->CountLines(), 1);
  // 4095 characters and a line feed fill the ring exactly, which forces "old" out.
  EXPECT_EQ(ring->Length(), 4096);
  EXPECT_EQ(Recent(*ring), std::string(4095, 'h'));
}

TEST(RingBuffer, RecentLinesRespectCountAndSize) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  ring->AppendLine("a");
  ring->AppendLine("bb");
  ring->AppendLine("ccc");
  struct Case {
    size_t size;
    int max_lines;
    const char* expected;
    int count;
  };
  // The full text has 8 characters and needs size 9 for its terminator. At size 8 the whole line
  // "a" is left out rather than cut, and at size 3 not even "ccc" fits, so the count is 0.
  const Case cases[] = {
      {64, 0, "a\nbb\nccc", 3}, {64, 1, "ccc", 1},        {64, 2, "bb\nccc", 2},
      {64, 3, "a\nbb\nccc", 3}, {64, 9, "a\nbb\nccc", 3}, {9, 0, "a\nbb\nccc", 3},
      {8, 0, "bb\nccc", 2},     {4, 0, "ccc", 1},         {3, 0, "", 0},
  };
  for (const Case& c : cases) {
    int count = -1;
    EXPECT_EQ(Recent(*ring, c.size, c.max_lines, &count), c.expected) << c.size << "/" << c.max_lines;
    EXPECT_EQ(count, c.count) << c.size << "/" << c.max_lines;
  }
}

TEST(RingBuffer, EmptyRingGivesEmptyText) {
  auto ring = std::make_unique<RingBuffer>(0, 0);
  int count = -1;
  EXPECT_EQ(Recent(*ring, 16, 0, &count), "");
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace crv::log
