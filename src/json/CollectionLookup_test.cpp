#include <gtest/gtest.h>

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
  EXPECT_TRUE(GetStringArray(o, "empty", texts));
  EXPECT_TRUE(texts.empty());
  texts = {"old"};
  EXPECT_FALSE(GetStringArray(o, "n", texts));
  EXPECT_EQ(texts, std::vector<std::string>{"old"});

  std::vector<double> numbers;
  EXPECT_TRUE(GetNumberArray(o, "mixed", numbers));
  EXPECT_EQ(numbers, std::vector<double>{1});
  std::vector<int64_t> integers;
  EXPECT_TRUE(GetInt64Array(o, "big", integers));
  EXPECT_EQ(integers, (std::vector<int64_t>{19000000000, -2}));
  EXPECT_TRUE(GetInt64Array(o, "huge", integers));
  EXPECT_EQ(integers, std::vector<int64_t>{INT64_MAX});
}

TEST(JsonCollectionLookup, Int64TruncatesTowardZero) {
  Object o = Parse(R"({"a":1.9e10,"b":-7.9,"s":"1"})");
  int64_t v = 5;
  EXPECT_TRUE(GetInt64(o, "a", v));
  EXPECT_EQ(v, 19000000000);
  EXPECT_TRUE(GetInt64(o, "b", v));
  EXPECT_EQ(v, -7);
  EXPECT_FALSE(GetInt64(o, "s", v));
  EXPECT_EQ(v, -7);
}

TEST(JsonCollectionLookup, StringMapStopsAtTheFirstOtherKind) {
  Object o = Parse(R"({"good":{"a":"1","b":"2"},"bad":{"a":"1","n":2,"c":"3"},"s":"x"})");
  std::map<std::string, std::string> map = {{"old", "x"}};
  EXPECT_TRUE(GetStringMap(o, "good", map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(GetStringMap(o, "bad", map));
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
  EXPECT_FALSE(GetFirstString(o, name, text));
  EXPECT_TRUE(GetFirstString(Parse(R"({"k":"v","z":1})"), name, text));
  EXPECT_EQ(name + "=" + text, "k=v");
  EXPECT_FALSE(GetFirstString(Parse("{}"), name, text));
}

}  // namespace
}  // namespace json
