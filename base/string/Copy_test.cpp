/*
 * Runs the bounded text functions, the formatter and the memory wrappers on literal cases, with
 * sizes that just fit, cut the text or are 0. In the bounded cases the tested function mostly
 * writes into the middle of a buffer filled with guard bytes, then the result and the bytes around
 * it are checked. Text sizes count the terminator, so a size of n leaves room for n - 1
 * characters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/string/Copy.h"
#include "base/string/Format.h"
#include "base/string/Memory.h"

namespace Corvanta::String {
namespace {

// A buffer with guard bytes on both sides, so a write outside the given size shows.
struct Guarded {
  static constexpr char kGuard = '#';
  char bytes[40];
  // The middle is filled as well, so a text comparison passes only if the tested function wrote
  // its own terminator.
  Guarded() { std::memset(bytes, kGuard, sizeof bytes); }
  // With 8 guard bytes in front, 32 bytes remain from here on, so a tested size must not exceed
  // 32.
  char* At() { return bytes + 8; }
  bool GuardsIntact(size_t size) const {
    for (size_t i = 0; i < 8; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    for (size_t i = 8 + size; i < sizeof bytes; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
};

// Size 6 just holds "hello" and its terminator; size 5 cuts it to "hell" and returns 4, the
// characters really copied. A null source acts as an empty text.
TEST(Copy, NeverOverrunsAndAlwaysTerminates) {
  struct {
    const char* source;
    size_t size;
    size_t copied;
    const char* result;
  } cases[] = {
      {"hello", 10, 5, "hello"}, {"hello", 6, 5, "hello"}, {"hello", 5, 4, "hell"},
      {"hello", 1, 0, ""},       {nullptr, 4, 0, ""},      {"", 4, 0, ""},
  };
  for (const auto& c : cases) {
    Guarded g;
    EXPECT_EQ(Copy(g.At(), c.source, c.size), c.copied);
    EXPECT_STREQ(g.At(), c.result);
    EXPECT_TRUE(g.GuardsIntact(c.size));
    Guarded h;
    EXPECT_EQ(CopyInto(h.At(), c.size, c.source), c.copied);
    EXPECT_STREQ(h.At(), c.result);
  }
  Guarded g;
  // Size 0 leaves no room even for a terminator, so nothing may be written.
  EXPECT_EQ(Copy(g.At(), "abc", 0), 0u);
  EXPECT_TRUE(g.GuardsIntact(0));
  EXPECT_EQ(Copy(nullptr, "abc", 5), 0u);
}

// The size is that of the whole buffer, not the room left: "ab" plus "cdef" at size 5 gives "abcd"
// and length 4.
TEST(Append, StopsAtTheSizeAndLeavesUnterminatedBuffersAlone) {
  struct {
    const char* start;
    const char* source;
    size_t size;
    size_t length;
    const char* result;
  } cases[] = {
      {"ab", "cd", 10, 4, "abcd"}, {"ab", "cdef", 5, 4, "abcd"}, {"abcd", "x", 5, 4, "abcd"},
      {"ab", nullptr, 5, 2, "ab"}, {"", "xyz", 3, 2, "xy"},
  };
  for (const auto& c : cases) {
    Guarded g;
    std::strcpy(g.At(), c.start);
    EXPECT_EQ(Append(g.At(), c.source, c.size), c.length);
    EXPECT_STREQ(g.At(), c.result);
    EXPECT_TRUE(g.GuardsIntact(c.size));
  }
  Guarded g;
  std::memcpy(g.At(), "abcd", 4);  // no terminator within 4
  // Without a terminator inside the size there is no end to append at, so the size itself comes
  // back.
  EXPECT_EQ(Append(g.At(), "x", 4), 4u);
  EXPECT_EQ(std::memcmp(g.At(), "abcd", 4), 0);
  EXPECT_TRUE(g.GuardsIntact(4));
}

TEST(Duplicate, CopiesAndToleratesNull) {
  EXPECT_EQ(Duplicate(nullptr), nullptr);
  char* copy = Duplicate("text");
  EXPECT_STREQ(copy, "text");
  std::free(copy);
  EXPECT_EQ(Length(nullptr), 0u);
  EXPECT_EQ(Length("four"), 4u);
}

// These feed Format what the compiler's format check refuses on purpose: "%I64", a null and a built format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST(Format, RewritesI64AndCutsLongResults) {
  char buffer[64];
  // The length is 20 + 1 + 20 + 1 + 1 = 43, with both 64-bit extremes printed whole.
  EXPECT_EQ(Format(buffer, sizeof buffer, "%I64d|%I64u|%d", INT64_MIN, UINT64_MAX, 7), 43);
  EXPECT_STREQ(buffer, "-9223372036854775808|18446744073709551615|7");

  Guarded g;
  // The full length is 6 for "value-" plus 9 hex digits; size 8 keeps 7 of those 15 characters.
  EXPECT_EQ(Format(g.At(), 8, "%s-%I64x", "value", int64_t{0x123456789}), 15);
  EXPECT_STREQ(g.At(), "value-1");
  EXPECT_TRUE(g.GuardsIntact(8));

  EXPECT_EQ(Format(buffer, sizeof buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Format(nullptr, 10, "x"), 0);
  Guarded z;
  EXPECT_EQ(Format(z.At(), 0, "x"), 0);
  EXPECT_TRUE(z.GuardsIntact(0));
}

TEST(Format, LongFormatIsCutNotOverrun) {
  // The format is cut to 2047 characters in its 2048-byte work area before formatting, so "%I64d"
  // falls away and its argument goes unread.
  std::string format(3000, 'a');
  format += "%I64d";
  char buffer[4096];
  int n = Format(buffer, sizeof buffer, format.c_str(), int64_t{1});
  EXPECT_EQ(n, 2047);
  EXPECT_EQ(std::string(buffer), std::string(2047, 'a'));
}

#pragma GCC diagnostic pop

TEST(FormatMessage, UsesTheMessageSize) {
  std::string big(2000, 'm');
  char buffer[kMessageSize + 8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(FormatMessage(buffer, "%s", big.c_str()), 2000);
  EXPECT_EQ(std::strlen(buffer), kMessageSize - 1);
  EXPECT_EQ(buffer[kMessageSize], '#');
}

TEST(Memory, MoveHandlesOverlapBothWays) {
  char text[] = "0123456789";
  // The target starts inside the source: a plain forward byte copy would read back what it had
  // just written and give "0101010789".
  Memory::Move(text + 2, text, 5);
  EXPECT_STREQ(text, "0101234789");
  char back[] = "0123456789";
  Memory::Move(back, back + 3, 5);
  EXPECT_STREQ(back, "3456756789");
  char fill[4] = {};
  Memory::Fill(fill, 3, 'z');
  EXPECT_STREQ(fill, "zzz");
  auto* zeroed = static_cast<unsigned char*>(Memory::Allocate(64, Memory::kAllocateZeroed));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  Memory::Free(zeroed);
  Memory::Free(nullptr);
}

}  // namespace
}  // namespace Corvanta::String
