/*
 * Checks the string helpers on short texts, largely through tables of inputs and expected results
 * that a loop walks, naming the failing row. At turns search results into offsets from the start
 * of the text, with -1 for null, so that a failure shows a position rather than an address. Null
 * arguments, cut buffers and limits that end inside a match are tested beside the ordinary cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/string/Compare.h"
#include "base/string/Functors.h"
#include "base/string/ReplaceAll.h"
#include "base/string/Search.h"
#include "base/string/Wildcard.h"

namespace Corvanta::String {
namespace {

// Offset of a search result, -1 for null.
ptrdiff_t At(const char* text, const char* found) { return found ? found - text : -1; }

TEST(Compare, NullRulesAndCaseFolding) {
  // Two nulls are not equal for Equal, although Compare below ranks them the same.
  EXPECT_FALSE(Equal(nullptr, nullptr));
  EXPECT_FALSE(EqualNoCase("a", nullptr));
  EXPECT_TRUE(EqualNoCase("Readme", "rEADME"));
  EXPECT_TRUE(EqualN("abcX", "abcY", 3));
  // CompareNoCaseN answers true for a match, whereas Compare and CompareN give 0 for one.
  EXPECT_TRUE(CompareNoCaseN("ABCx", "abcy", 3));
  EXPECT_FALSE(CompareNoCaseN(nullptr, "abc", 3));
  EXPECT_EQ(Compare(nullptr, nullptr), 0);
  EXPECT_LT(Compare(nullptr, ""), 0);
  EXPECT_GT(Compare("", nullptr), 0);
  EXPECT_LT(CompareN("abc", "abd", 3), 0);
  EXPECT_EQ(CompareN("abc", "abd", 2), 0);
}

TEST(Compare, EqualNoCaseOverWholeStrings) {
  using namespace std::string_literals;
  // std::string members carry a length, so the rows with a zero in the middle reach the function
  // whole.
  struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"Readme", "rEADME", true},  // letters of either case
      {"", "", true},              // two empty strings
      {"abc", "abcd", false},      // a prefix is not equal
      {"abc", "abd", false},       // the last letter differs
      {"a\0B"s, "A\0b"s, true},    // the whole string, past a zero
      {"a\0b"s, "a\0c"s, false},   // a difference past a zero counts
      {"[", "{", false},           // they differ by the case bit but are no letters
      {"\xC9", "\xE9", false},     // nor are bytes past ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualNoCase(std::string_view(c.a), std::string_view(c.b)), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Compare, CollateSortsLowerCaseFirstThenByLetters) {
  std::vector<std::string> words = {"abd", "ABC", "Abc", "abc"};
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return CollateNoCaseN(a.c_str(), b.c_str(), 10) < 0; });
  // Letters decide first, which puts abd last; among equal letters the first difference in case
  // decides, with lower case ahead.
  EXPECT_EQ(words, (std::vector<std::string>{"abc", "Abc", "ABC", "abd"}));
  EXPECT_EQ(CollateNoCaseN("abc", "abc", 10), 0);
  EXPECT_EQ(CollateNoCaseN("abcX", "ABCx", 3), -1);  // difference past n... within 3 only the case differs
  EXPECT_LT(CollateNoCaseN(nullptr, "a", 3), 0);
}

TEST(Functors, NullsAndCaseInContainers) {
  LessFunctor less;
  EXPECT_TRUE(less(nullptr, "a"));
  EXPECT_FALSE(less("a", nullptr));
  // Null is not less than itself, as the strict ordering of sorted containers demands.
  EXPECT_FALSE(less(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
  LessNoCaseFunctor lessNoCase;
  EXPECT_FALSE(lessNoCase("ABC", "abc"));
  EXPECT_TRUE(lessNoCase(std::string("abc"), std::string("ABD")));
  EqualFunctor equal;
  EXPECT_FALSE(equal(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)));
  const char* a = "key";
  const char* b = "key";
  // The arguments are the addresses of two different variables, so a match shows that the texts
  // behind them are compared.
  EXPECT_TRUE(equal(&a, &b));
  EqualNoCaseFunctor equalNoCase;
  EXPECT_TRUE(equalNoCase(std::string("Key"), std::string("kEY")));
  HashFunctor hash;
  HashNoCaseFunctor hashNoCase;
  EXPECT_EQ(hash(static_cast<const char*>(nullptr)), 0x811c9dc5u);
  // The character pointer and the std::string must hash alike, or a lookup by one form would miss
  // a key stored from the other.
  EXPECT_EQ(hash("foobar"), 0xbf9cf968u);
  EXPECT_EQ(hash(std::string("foobar")), 0xbf9cf968u);
  EXPECT_EQ(hashNoCase("Key"), hashNoCase(std::string("KEY")));
  EXPECT_EQ(IntegerHashFunctor{}(1234), 1234u);
}

TEST(Search, FindFamilyRespectsTheLimit) {
  const char* text = "one two one two";
  // The first "two" covers 4 to 6, so a limit of 6 misses it and 7 finds it. The second "one" ends
  // at 10, so with a limit of 10 FindLast falls back to the one at 0.
  struct {
    const char* found;
    ptrdiff_t at;
  } cases[] = {
      {Find(text, "two"), 4},         {Find(text, "two", 6), -1},  // would end past the limit
      {Find(text, "two", 7), 4},      {Find(text, ""), 0},
      {FindNoCase(text, "TWO"), 4},   {FindLast(text, "one"), 8},
      {FindLast(text, "one", 10), 0}, {FindLastNoCase(text, "ONE"), 8},
      {FindChar(text, 't'), 4},       {FindChar(text, 0), -1},
      {FindLastChar(text, 'o'), 14},  {FindLastChar(text, 'o', 5), 0},
      {FindCharNoCase(text, 'T'), 4}, {FindLastCharNoCase(text, 'E', 11), 10},
      {FindAnyOf(text, "wx"), 5},     {FindAnyOf(text, ""), -1},
      {FindAnyOf(text, "w", 0), -1},  {SkipAnyOf(text, "eno "), 4},
      {SkipAnyOf(text, ""), 0},       {SkipAnyOf(text, "one", 3), 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(At(text, cases[i].found), cases[i].at) << "case " << i;
  EXPECT_EQ(Find(nullptr, "a"), nullptr);
  EXPECT_EQ(Find("a", nullptr), nullptr);
  const char* path = "a\\b/c";
  EXPECT_EQ(At(path, FindSeparator(path)), 1);
  EXPECT_EQ(At(path, FindLastSeparator(path)), 3);
  EXPECT_EQ(FindSeparator(path, 1), nullptr);
}

TEST(Search, FindWordSkipsOccurrencesInsideWords) {
  const char* text = "valid=1 id=2";
  EXPECT_EQ(At(text, FindWord(text, "id")), 8);
  EXPECT_EQ(At(text, FindWordNoCase(text, "ID")), 8);
  // The first id touches an underscore and the second is followed by s, so neither stands alone.
  EXPECT_EQ(FindWord("_id ids", "id"), nullptr);
  // The id at 8 needs 10 characters, and the one inside valid does not count.
  EXPECT_EQ(FindWord(text, "id", 9), nullptr);
}

TEST(Search, ToUpperAndFillPattern) {
  char text[] = "mixed Case 1";
  ToUpper(text);
  EXPECT_STREQ(text, "MIXED CASE 1");
  // Eight zeroed bytes with seven filled leave the last one as terminator for the string
  // comparison.
  char fill[8] = {};
  FillPattern(fill, 7, "abc", 3);
  EXPECT_STREQ(fill, "abcabca");
}

TEST(Search, ToLowerFoldsAsciiLettersOnly) {
  using namespace std::string_literals;
  struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"Mixed CASE 1", "mixed case 1"},
      {"", ""},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
      {"AZaz", "azaz"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // UTF-8 bytes stay whatever the locale
      {"A\0B"s, "a\0b"s},                          // past a zero too
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.text), c.lower) << c.text;
}

TEST(ReplaceAll, ReplacesCopiesAndCuts) {
  struct {
    const char* source;
    // Capacity told to ReplaceAll, terminator included; it stays below the real 80 bytes of the
    // buffer.
    size_t size;
    const char* pattern;
    const char* replacement;
    bool caseSensitive, wholeWords;
    const char* result;
    // True when the destination is to be returned; the row cut at "abcd" expects it although no
    // replacement character fitted.
    bool replaced;
  } cases[] = {
      {"a %I64d b %I64u", 64, "%I64", "%ll", true, false, "a %lld b %llu", true},
      {"Cat cat", 64, "cat", "dog", true, false, "Cat dog", true},
      {"Cat cat", 64, "cat", "dog", false, false, "dog dog", true},
      {"cat concat", 64, "cat", "dog", true, true, "dog concat", true},
      {"none here", 64, "xyz", "q", true, false, "none here", false},
      {"abc", 64, "", "q", true, false, "abc", false},
      {"abc", 64, "b", nullptr, true, false, "ac", true},
      {"aXbXc", 4, "X", "--", true, false, "a--", true},      // replacement cut
      {"abcdefXg", 5, "X", "--", true, false, "abcd", true},  // text before the hit cut
      {"abcdef", 4, "X", "-", true, false, "abc", false},
  };
  for (const auto& c : cases) {
    char buffer[80];
    // The '#' filling lets the check of buffer[c.size] below catch a write one past the stated
    // size.
    std::memset(buffer, '#', sizeof buffer);
    const char* r = ReplaceAll(c.source, buffer, c.size, c.pattern, c.replacement, c.caseSensitive, c.wholeWords);
    EXPECT_STREQ(buffer, c.result) << c.source;
    EXPECT_EQ(r == buffer, c.replaced) << c.source;
    if (!c.replaced) {
      EXPECT_EQ(r, c.source);
    }
    EXPECT_EQ(buffer[c.size], '#') << c.source;
  }
  char buffer[8] = "keep";
  EXPECT_EQ(ReplaceAll(nullptr, buffer, 8, "a", "b", true, false), nullptr);
  EXPECT_STREQ(buffer, "keep");
}

TEST(WildcardMatch, Table) {
  // A backslash makes the next pattern character literal, and one at the end of the pattern stands
  // for itself. "*abd" on "abcabd" requires a retry after the false start at 0, where c meets d.
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Readme.TXT", "*.txt", true},
      {"abc", "a\\*c", false},
      {"a*c", "a\\*c", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "a**", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"abcabd", "*abd", true},
      {"abcab", "*abd", false},
      {"x.tar.gz", "*.gz", true},
      {"a\\", "a\\", true},
      {"ab", "*?", true},
      {"ab", "*\\b", true},
      {"ABT", "*T", true},
      {"abt", "*T", false},  // the skip after '*' looks for the exact character
      {"long-name.log", "l*-*.LOG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  // Even a lone star does not match a null text, though it matches an empty one.
  EXPECT_FALSE(WildcardMatch(nullptr, "*"));
}

}  // namespace
}  // namespace Corvanta::String
