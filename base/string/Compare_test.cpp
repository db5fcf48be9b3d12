#include "base/string/Compare.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstdint>

#include "base/log/crv/CaseCompare.h"
#include "base/string/Functors.h"
#include "base/string/Search.h"
#include "base/string/Wildcard.h"
#include "base/string/testsupport/BuiltLocale.h"
#include "base/system/Folders.h"

namespace Corvanta::String {
namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

constexpr size_t kWhole = SIZE_MAX;

struct OrderCase {
  const char* a;
  const char* b;
  size_t n;  // kWhole for the unlimited form
  int sign;
};

// Each case also holds for libc in the C locale, which the test binary keeps.
const OrderCase kOrderCases[] = {
    {"Readme", "rEADME", kWhole, 0},   // letters of either case
    {"", "", kWhole, 0},               // two empty texts
    {"", "a", kWhole, -1},             // empty sorts first
    {"ab", "abC", kWhole, -1},         // a prefix sorts first, whichever side
    {"abC", "ab", kWhole, 1},          //
    {"abcDef", "ABCdeg", kWhole, -1},  // case differences inside, then a real one
    {"_", "A", kWhole, -1},            // folding is to lower case: '_' lies between 'Z' and 'a'
    {"[", "{", kWhole, -1},            // the case bit alone makes no letter
    {"\xC9", "\xE9", kWhole, -1},      // no folding past ASCII
    {"\xC4", "a", kWhole, 1},          // bytes past ASCII count unsigned
    {"a\xFF", "A\x80", kWhole, 1},     //
    {"abcX", "ABCy", 3, 0},            // the limit is kept
    {"abcX", "ABCy", 4, -1},           //
    {"abc", "xyz", 0, 0},              // nothing to compare
    {"ab", "AB", 10, 0},               // a limit past the terminators ends there
    {"ab", "ABc", 10, -1},             //
};

TEST(CompareNoCase, OrdersAsLibcInTheCLocale) {
  for (const OrderCase& c : kOrderCases) {
    const bool whole = c.n == kWhole;
    const int ours = whole ? CompareNoCase(c.a, c.b) : CompareNoCase(c.a, c.b, c.n);
    const int libc = whole ? strcasecmp(c.a, c.b) : strncasecmp(c.a, c.b, c.n);
    EXPECT_EQ(Sign(ours), c.sign) << c.a << " / " << c.b << " n=" << c.n;
    EXPECT_EQ(Sign(libc), c.sign) << c.a << " / " << c.b << " n=" << c.n;
  }
}

TEST(CompareNoCase, EqualityFormsAndFunctorsAgreeWithIt) {
  LessNoCaseFunctor less;
  EqualNoCaseFunctor equal;
  for (const OrderCase& c : kOrderCases) {
    if (c.n == kWhole) {
      EXPECT_EQ(EqualNoCase(c.a, c.b), c.sign == 0) << c.a << " / " << c.b;
      EXPECT_EQ(EqualNoCase(std::string_view(c.a), std::string_view(c.b)), c.sign == 0) << c.a << " / " << c.b;
      EXPECT_EQ(equal(c.a, c.b), c.sign == 0) << c.a << " / " << c.b;
      EXPECT_EQ(less(c.a, c.b), c.sign < 0) << c.a << " / " << c.b;
    } else {
      EXPECT_EQ(CompareNoCaseN(c.a, c.b, c.n), c.sign == 0) << c.a << " / " << c.b << " n=" << c.n;
    }
  }
}

TEST(CompareNoCase, NullsSortFirst) {
  EXPECT_EQ(CompareNoCase(nullptr, nullptr), 0);
  EXPECT_LT(CompareNoCase(nullptr, ""), 0);
  EXPECT_GT(CompareNoCase("", nullptr), 0);
  EXPECT_LT(CompareNoCase(nullptr, "a", 1), 0);
  EXPECT_GT(CompareNoCase("a", nullptr, 1), 0);
}

// The Turkish locale folds 'I' to a byte past ASCII and 0xC9 to 0xE9 (which
// in UTF-8 are bytes of other characters); none of that may reach a name.
TEST(CompareNoCase, FoldsNoByteThatTheLocaleSetWouldFold) {
  const auto turkish = testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  ASSERT_NE(std::tolower('I'), 'i') << "the locale folds as ASCII does, so the test shows nothing";

  EXPECT_EQ(CompareNoCase("FILE.IDX", "file.idx"), 0);
  EXPECT_EQ(CompareNoCase("FILE.IDXz", "file.idxZ", 8), 0);
  EXPECT_TRUE(EqualNoCase("FILE.IDX", "file.idx"));
  EXPECT_TRUE(CompareNoCaseN("FILE.IDXz", "file.idxZ", 8));
  EXPECT_TRUE(EqualNoCaseFunctor{}("FILE.IDX", "file.idx"));
  EXPECT_FALSE(LessNoCaseFunctor{}("FILE.IDX", "file.idx"));
  EXPECT_EQ(CompareNoCaseNullSafe("FILE.IDX", "file.idx", 8), 0);
  EXPECT_EQ(crv::StrCaseCmp("FILE.IDX", "file.idx"), 0);

  EXPECT_LT(CompareNoCase("\xC9", "\xE9"), 0);
  EXPECT_FALSE(EqualNoCase("\xC9", "\xE9"));
  EXPECT_TRUE(LessNoCaseFunctor{}("\xC9", "\xE9"));
  EXPECT_LT(CompareNoCaseNullSafe("\xC9", "\xE9", 1), 0);
}

// Texts the compare calls equal must hash alike and be found by the searches.
TEST(CompareNoCase, HashAndSearchFoldAsItDoesUnderTheLocaleSet) {
  const auto turkish = testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  ASSERT_NE(std::toupper('i'), 'I') << "the locale folds as ASCII does, so the test shows nothing";

  EXPECT_EQ(HashNoCaseFunctor{}("FILE.IDX"), HashNoCaseFunctor{}("file.idx"));
  EXPECT_EQ(HashNoCaseFunctor{}(std::string("FILE.IDX")), HashNoCaseFunctor{}(std::string("file.idx")));
  const char* name = "FILE.IDX";
  EXPECT_EQ(FindNoCase(name, "idx"), name + 5);
  EXPECT_EQ(FindLastNoCase(name, "i"), name + 5);
  EXPECT_EQ(FindWordNoCase(name, "file"), name);
  EXPECT_TRUE(WildcardMatch(name, "*.idx"));
  EXPECT_TRUE(WildcardMatch(name, "?ile.*"));
}

// What upper- or lower-cases a letter stays in ASCII too.
TEST(CompareNoCase, CaseChangesStayInAsciiUnderTheLocaleSet) {
  const auto turkish = testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  ASSERT_NE(std::toupper('i'), 'I') << "the locale folds as ASCII does, so the test shows nothing";

  char text[] = "file.idx";
  ToUpper(text);
  EXPECT_STREQ(text, "FILE.IDX");
  EXPECT_EQ(ToLower("FILE.IDX"), "file.idx");
  const char* name = "FILE.IDX";
  EXPECT_EQ(FindCharNoCase(name, 'i'), name + 1);
  EXPECT_EQ(FindLastCharNoCase(name, 'i'), name + 5);
  EXPECT_EQ(CollateNoCaseN("FILE", "file", 4), 1);
}

}  // namespace
}  // namespace Corvanta::String
