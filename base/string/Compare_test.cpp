#include "base/string/Compare.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/log/crv/CaseCompare.h"
#include "base/string/Functors.h"
#include "base/system/Folders.h"

// newlocale never frees the search path it builds from LOCPATH, which the
// locale test sets; LeakSanitizer would report it at exit. Only that libc
// allocation is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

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

// A Latin-1 locale built for the test folds 0xC9 and 0xE9, which in UTF-8 are
// bytes of other characters; a GUI toolkit sets such a locale from the user's.
TEST(CompareNoCase, FoldsNoByteThatTheLocaleSetWouldFold) {
  File::testing::ScratchFolder folder;
  const std::string build =
      "timeout 60 localedef -c -i de_DE -f ISO-8859-1 " + (folder / "latin1") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "localedef needs the Debian package locales";
  setenv("LOCPATH", folder.path().c_str(), 1);
  const locale_t latin1 = newlocale(LC_CTYPE_MASK, "latin1", locale_t{});
  unsetenv("LOCPATH");
  ASSERT_NE(latin1, locale_t{});
  ASSERT_EQ(strcasecmp_l("\xC9", "\xE9", latin1), 0) << "the locale does not fold, so the test shows nothing";
  const locale_t before = uselocale(latin1);

  EXPECT_LT(CompareNoCase("\xC9", "\xE9"), 0);
  EXPECT_LT(CompareNoCase("\xC9x", "\xE9x", 2), 0);
  EXPECT_FALSE(EqualNoCase("\xC9", "\xE9"));
  EXPECT_FALSE(CompareNoCaseN("\xC9x", "\xE9x", 2));
  EXPECT_FALSE(EqualNoCaseFunctor{}("\xC9", "\xE9"));
  EXPECT_TRUE(LessNoCaseFunctor{}("\xC9", "\xE9"));
  EXPECT_LT(CompareNoCaseNullSafe("\xC9", "\xE9", 1), 0);
  EXPECT_LT(crv::StrCaseCmp("\xC9", "\xE9"), 0);
  EXPECT_TRUE(EqualNoCase("Readme", "rEADME"));

  uselocale(before);
  freelocale(latin1);
}

}  // namespace
}  // namespace Corvanta::String
