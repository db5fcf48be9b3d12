/*
 * Pins down how the typed JSON look-ups treat arrays, string maps, links and numbers at the edge
 * of an integer's range. The tests parse short documents, call a look-up and check both the
 * returned bool and the output variable. Many outputs hold a value beforehand, which shows whether
 * a refused look-up left them alone, emptied them or filled them in part.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "src/json/Lookup.h"
#include "src/json/Reader.h"

namespace json {
namespace {

Object Parse(const std::string& text) {
  Object o;
  Reader::Read(text, o);
  return o;
}

TEST(JsonCollectionLookup, ArraysTakeTheirKindAndSkipTheRest) {
  Object o = Parse(R"({"mixed":["a",1,"b",true],"numbers":[1,2],"empty":[],"n":1,
                      "big":[1.9e10,-2.5],"huge":[1e300]})");
  std::vector<std::string> texts = {"old"};
  EXPECT_TRUE(GetStringArray(o, "mixed", texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  // Nothing of the kind in a non-empty array: false, and the list was emptied.
  texts = {"old"};
  EXPECT_FALSE(GetStringArray(o, "numbers", texts));
  EXPECT_TRUE(texts.empty());
  texts = {"old"};
  // An empty array is a success that yields nothing, unlike the array above, which has items but
  // none of the right kind.
  EXPECT_TRUE(GetStringArray(o, "empty", texts));
  EXPECT_TRUE(texts.empty());
  texts = {"old"};
  // The member is no array at all, so the old list stays, where an array of the wrong kind emptied
  // it.
  EXPECT_FALSE(GetStringArray(o, "n", texts));
  EXPECT_EQ(texts, std::vector<std::string>{"old"});

  std::vector<double> numbers;
  EXPECT_TRUE(GetNumberArray(o, "mixed", numbers));
  // The true in the array does not count as a number, so 1 is the sole result.
  EXPECT_EQ(numbers, std::vector<double>{1});
  std::vector<int64_t> integers;
  EXPECT_TRUE(GetInt64Array(o, "big", integers));
  EXPECT_EQ(integers, (std::vector<int64_t>{19000000000, -2}));
  // 1e300 is a number, but no int64_t holds it, so the call fails and the earlier result stays.
  EXPECT_FALSE(GetInt64Array(o, "huge", integers));
  EXPECT_EQ(integers, (std::vector<int64_t>{19000000000, -2}));
}

TEST(JsonCollectionLookup, Int64TruncatesTowardZero) {
  Object o = Parse(R"({"a":1.9e10,"b":-7.9,"s":"1"})");
  int64_t v = 5;
  EXPECT_TRUE(GetInt64(o, "a", v));
  EXPECT_EQ(v, 19000000000);
  EXPECT_TRUE(GetInt64(o, "b", v));
  EXPECT_EQ(v, -7);
  // Text that looks like a number is not converted, and v keeps the -7 from the call before.
  EXPECT_FALSE(GetInt64(o, "s", v));
  EXPECT_EQ(v, -7);
}

// A number an integer field cannot hold is not taken: clamped or wrapped, it
// would read as another value the document never held.
TEST(JsonCollectionLookup, IntegersOutsideTheirRangeAreNotTaken) {
  Object o = Parse(R"({"i32max":2147483647.9,"i32min":-2147483648.9,"over32":2147483648,"under32":-2147483649,
                      "wraps32":4294967297,"i64max":9223372036854774784,"i64min":-9223372036854775808,
                      "over64":9223372036854775808,"under64":-9.3e18,"infinite":1e999})");
  // JSON has no literal for NaN, so it is put into the object directly.
  o["nan"] = NAN;
  struct Case {
    const char* name;
    bool int32;  // taken by GetInt
    int64_t value;
    bool int64;  // taken by GetInt64
  };
  // The range is judged after the fraction is dropped: 2147483647.9 becomes 2147483647 and fits.
  // wraps32 is 2^32 + 1, which would read as 1 if cut to 32 bits. i64max is 2^63 - 1024, the
  // largest double below 2^63, and over64 is 2^63 itself. The value 0 in the last rows is not
  // compared.
  const Case cases[] = {
      {"i32max", true, 2147483647, true},
      {"i32min", true, -2147483648LL, true},
      {"over32", false, 2147483648LL, true},
      {"under32", false, -2147483649LL, true},
      {"wraps32", false, 4294967297LL, true},
      {"i64max", false, 9223372036854774784LL, true},
      {"i64min", false, INT64_MIN, true},
      {"over64", false, 0, false},
      {"under64", false, 0, false},
      {"infinite", false, 0, false},
      {"nan", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t narrow = 42;
    EXPECT_EQ(GetInt(o, c.name, narrow), c.int32);
    EXPECT_EQ(narrow, c.int32 ? c.value : 42);
    int64_t wide = 42;
    EXPECT_EQ(GetInt64(o, c.name, wide), c.int64);
    EXPECT_EQ(wide, c.int64 ? c.value : 42);
  }

  // One number out of range makes the whole array unreadable: dropping it
  // alone would move the others to positions that are not theirs.
  Object arrays = Parse(R"({"mixed":[1,1e19,3],"fine":[1,-2.5]})");
  std::vector<int64_t> integers = {7};
  EXPECT_FALSE(GetInt64Array(arrays, "mixed", integers));
  // The 1 in front of 1e19 must not appear either: the list is replaced as a whole or not at all.
  EXPECT_EQ(integers, std::vector<int64_t>{7});
  EXPECT_TRUE(GetInt64Array(arrays, "fine", integers));
  EXPECT_EQ(integers, (std::vector<int64_t>{1, -2}));
}

TEST(JsonCollectionLookup, StringMapStopsAtTheFirstOtherKind) {
  Object o = Parse(R"({"good":{"a":"1","b":"2"},"bad":{"a":"1","n":2,"c":"3"},"s":"x"})");
  std::map<std::string, std::string> map = {{"old", "x"}};
  EXPECT_TRUE(GetStringMap(o, "good", map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(GetStringMap(o, "bad", map));
  // The earlier entries are gone, a was taken before n stopped the walk, and c behind it was not
  // reached.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(GetStringMap(o, "s", map));
}

TEST(JsonCollectionLookup, LinkAndFirstString) {
  Object o = Parse(R"({"response":{"link":"/install/1"},"flat":"x"})");
  std::string link;
  EXPECT_TRUE(GetLink(o, "response", link));
  EXPECT_EQ(link, "/install/1");
  EXPECT_FALSE(GetLink(o, "flat", link));

  std::string name, text;
  // The first member alone decides: it is an object here, so the string in flat further on does
  // not help.
  EXPECT_FALSE(GetFirstString(o, name, text));
  EXPECT_TRUE(GetFirstString(Parse(R"({"k":"v","z":1})"), name, text));
  EXPECT_EQ(name + "=" + text, "k=v");
  EXPECT_FALSE(GetFirstString(Parse("{}"), name, text));
}

}  // namespace
}  // namespace json
