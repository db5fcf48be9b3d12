/*
 * Pins the exact result of the folding compare, its length limit, and the substring search built
 * on it.
 */
#include "base/log/crv/CaseCompare.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

TEST(CaseCompare, FoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"Hello", "hELLO", 0}, {"abc", "abd", 'c' - 'd'}, {"abd", "ABC", 'd' - 'c'},
      {"ab", "abC", -'C'},   {"abc", "ab", 'c'},        {"\xc4", "\xe4", 0xc4 - 0xe4},
      {"", "", 0},
  };
  // The first pair that differs after folding decides: "abd" against "ABC" gives 1. Bytes 0xc4 and
  // 0xe4 give -32, so they count as unsigned and stay unfolded.
  for (const Case& c : cases) EXPECT_EQ(StrCaseCmp(c.a, c.b), c.result) << c.a << " / " << c.b;
  EXPECT_EQ(StrNCaseCmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(StrNCaseCmp("abcX", "ABCy", 4), 0);
}

TEST(CaseCompare, FindsPatternIgnoringCase) {
  const char* text = "Content-Length: 5";
  EXPECT_EQ(StrCaseStr(text, "length"), text + 8);
  EXPECT_EQ(StrCaseStr(text, "range"), nullptr);
  EXPECT_EQ(StrCaseStr(text, ""), text);
}

}  // namespace
}  // namespace crv
