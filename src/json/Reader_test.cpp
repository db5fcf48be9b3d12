/*
 * These tests pin down what Reader::Read makes of a text: the values in the tree, the exact
 * message and location of each error in a table, and what the target object holds after a failure.
 * Well-formed texts go through a small helper that returns a fresh object, while the failure tests
 * mostly call Reader::Read on an object of their own, since its contents after the throw matter.
 * Writer comes in at the end, to check that a tree survives being written and read again.
 */
#include "src/json/Reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "src/json/Writer.h"

namespace json {
namespace {

using Location = Reader::Location;

Object Read(const std::string& text) {
  Object object;
  Reader::Read(text, object);
  return object;
}

TEST(JsonReader, ReadsEveryKindInDocumentOrder) {
  // The number 007 reads as 7 because the reader leaves the digits to from_chars, which accepts
  // leading zeros.
  Object o = Read(
      "{\"s\" : \"a\\\"b\\/c\\\\\\n\", \"n\": -1.5E+3, \"z\": 007, \"t\": true, "
      "\"f\": false, \"x\": null, \"a\": [1, [], {}], \"o\": {\"k\": \"v\"}}");
  std::vector<std::string> names;
  for (const auto& m : o) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"s", "n", "z", "t", "f", "x", "a", "o"}));
  EXPECT_EQ(o["s"].AsString().Value(), "a\"b/c\\\n");
  EXPECT_EQ(o["n"].AsNumber().Value(), -1500.0);
  EXPECT_EQ(o["z"].AsNumber().Value(), 7.0);
  EXPECT_TRUE(o["t"].AsBoolean().Value());
  EXPECT_FALSE(o["f"].AsBoolean().Value());
  // A null member compares equal to an element that was never given a value.
  EXPECT_EQ(o["x"], UnknownElement());
  EXPECT_EQ(o["a"].AsArray().Size(), 3u);
  EXPECT_EQ(o["o"].AsObject().Find("k")->element.AsString().Value(), "v");
}

TEST(JsonReader, AcceptsEmptyObjectsAndLooseNumbers) {
  EXPECT_TRUE(Read("{}").Empty());
  EXPECT_TRUE(Read(" \n\t{ \r\n }\n ").Empty());
  // Only the first byte decides that a token is a number, so -.5 is accepted while a bare .5 is a
  // scan error in the table below. 1e999 and 1e-999 are out of range for from_chars and take the
  // strtod_l path, which yields infinity and zero.
  Object o = Read("{\"a\":1.,\"b\":-.5,\"c\":1e999,\"d\":1e-999}");
  EXPECT_EQ(o["a"].AsNumber().Value(), 1.0);
  EXPECT_EQ(o["b"].AsNumber().Value(), -0.5);
  EXPECT_EQ(o["c"].AsNumber().Value(), HUGE_VAL);
  EXPECT_EQ(o["d"].AsNumber().Value(), 0.0);
}

TEST(JsonReader, PassesRawBytesThroughStrings) {
  // UTF-8, a raw line feed and other control bytes are taken unchanged.
  Object o = Read("{\"k\" : \"\xc3\xa9\n\x01\"}");
  EXPECT_EQ(o["k"].AsString().Value(), "\xc3\xa9\n\x01");
}

TEST(JsonReader, DecodesUnicodeEscapesToUtf8) {
  struct Case {
    const char* escaped;
    // A std::string, not a char pointer, because one expected value holds a NUL byte; that row
    // passes its length of 4 explicitly for the same reason.
    std::string bytes;
  } cases[] = {
      {"\\u0041", "A"},
      {"\\u00e9\\u00C9", "\xc3\xa9\xc3\x89"},
      {"\\u20ac", "\xe2\x82\xac"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a pair: one code point above U+FFFF
      {"\\udbff\\udfff", "\xf4\x8f\xbf\xbf"},
      {"a\\u0000b\\u001f", std::string("a\0b\x1f", 4)},
  };
  for (const Case& c : cases) {
    Object o = Read(std::string("{\"k\":\"") + c.escaped + "\"}");
    EXPECT_EQ(o["k"].AsString().Value(), c.bytes) << c.escaped;
  }
}

// One row of the table. For a scan error `begin` is the single expected location and `end` is not
// looked at.
struct Malformed {
  const char* text;
  const char* message;
  bool scan;  // ScanException (one location) or ParseException (two)
  Location begin;
  Location end = {};
};

class JsonMalformed : public testing::TestWithParam<Malformed> {};

// The two exception types are siblings, so the order of the handlers does not matter. The ASSERT
// on `scan` comes first, so a row that fails with the wrong type stops before its locations are
// compared.
TEST_P(JsonMalformed, FailsWithExactMessageAndLocation) {
  const Malformed& c = GetParam();
  Object out;
  try {
    Reader::Read(c.text, out);
    FAIL() << "no exception for " << c.text;
  } catch (const Reader::ScanException& e) {
    ASSERT_TRUE(c.scan) << e.what();
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.location, c.begin) << e.location.line << ":" << e.location.column << ":" << e.location.offset;
  } catch (const Reader::ParseException& e) {
    ASSERT_FALSE(c.scan) << e.what();
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.locationBegin, c.begin) << e.locationBegin.offset;
    EXPECT_EQ(e.locationEnd, c.end) << e.locationEnd.offset;
  }
}

// Errors for running out of tokens carry default locations, not the end of the text, so their rows
// expect zeros.
const Location Z{0, 0, 0};

// Locations follow where the parser's pointer stands when it throws. A duplicate name spans its
// quotes: the second "a" in the fourth row covers offsets 7 to 10. A mismatched literal is
// reported one past the wrong byte, so tru} gives 9 though the brace is at 8, while nul at the end
// of the text gives 8. "End" and "end" in the messages come from two different throws, so the
// capital matters.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonMalformed,
    testing::Values(
        Malformed{"", "Unexpected End of token stream", false, Z, Z},
        Malformed{"[]", "Unexpected token: [", false, {0, 0, 0}, {0, 1, 1}},
        Malformed{"{}{}", "Expected End of token stream; found {", false, {0, 2, 2}, {0, 3, 3}},
        Malformed{"{\"a\":1,\"a\":2}", "Duplicate object member token: a", false, {0, 7, 7}, {0, 10, 10}},
        Malformed{"{\"a\":}", "Unexpected token: }", false, {0, 5, 5}, {0, 6, 6}},
        Malformed{"{\"a\":", "Unexpected end of token stream", false, Z, Z},
        Malformed{"{\"a\"", "Unexpected End of token stream", false, Z, Z},
        Malformed{"{\"a\":1,}", "Unexpected token: }", false, {0, 7, 7}, {0, 8, 8}},
        Malformed{"{\"a\":[1,]}", "Unexpected token: ]", false, {0, 8, 8}, {0, 9, 9}},
        Malformed{"{\"a\":[1 2]}", "Unexpected token: 2", false, {0, 8, 8}, {0, 9, 9}},
        Malformed{"{\"a\"::}", "Unexpected token: :", false, {0, 5, 5}, {0, 6, 6}},
        Malformed{"{1:2}", "Unexpected token: 1", false, {0, 1, 1}, {0, 2, 2}},
        Malformed{"{\"a\":\"\\u004\"}", "Invalid \\u escape in string", true, {0, 11, 11}},
        Malformed{"{\"a\":\"\\uZZZZ\"}", "Invalid \\u escape in string", true, {0, 8, 8}},
        Malformed{"{\"a\":\"\\u12", "Invalid \\u escape in string", true, {0, 10, 10}},
        Malformed{"{\"a\":\"\\udc00\"}", "Unpaired surrogate in string", true, {0, 12, 12}},
        Malformed{"{\"a\":\"\\ud800x\"}", "Unpaired surrogate in string", true, {0, 12, 12}},
        Malformed{"{\"a\":\"\\ud800\\u0041\"}", "Unpaired surrogate in string", true, {0, 18, 18}},
        Malformed{"{\"a\":\"abc", "Expected string: \"", true, {0, 9, 9}},
        Malformed{"{\"a\":-}", "Unexpected character in NUMBER token: -", false, {0, 5, 5}, {0, 6, 6}},
        Malformed{"{\"a\":1e}", "Unexpected character in NUMBER token: 1e", false, {0, 5, 5}, {0, 7, 7}},
        Malformed{"{\"a\":1-2}", "Unexpected character in NUMBER token: 1-2", false, {0, 5, 5}, {0, 8, 8}},
        Malformed{"{\"a\":1.2.3}", "Unexpected character in NUMBER token: 1.2.3", false, {0, 5, 5}, {0, 10, 10}},
        Malformed{"{\"a\":+1}", "Unexpected character in stream: +", true, {0, 5, 5}},
        Malformed{"{\"a\":.5}", "Unexpected character in stream: .", true, {0, 5, 5}},
        Malformed{"{\"a\":tru}", "Expected string: true", true, {0, 9, 9}},
        Malformed{"{\"a\":trueX}", "Unexpected character in stream: X", true, {0, 9, 9}},
        Malformed{"{\"a\":nul", "Expected string: null", true, {0, 8, 8}},
        Malformed{"{\n\"a\" : 1,\n  \"b\" : @}", "Unexpected character in stream: @", true, {2, 8, 19}},
        Malformed{"{\"a\" : \"x\ny\", \"b\" : ?}", "Unexpected character in stream: ?", true, {1, 10, 20}},
        // A scan error anywhere wins over a parse error met before it.
        Malformed{"{\"a\" 1 @}", "Unexpected character in stream: @", true, {0, 7, 7}},
        Malformed{"{\"a\" tru}", "Expected string: true", true, {0, 9, 9}},
        Malformed{
            "{\"a\":1,\"a\":2,\n\"b\":\"\\q\"}", "Unrecognized escape sequence found in string: \\q", true, {1, 7, 21}},
        Malformed{"{}\n{} #", "Unexpected character in stream: #", true, {1, 3, 6}},
        Malformed{"{\"a\":[1,]} +", "Unexpected character in stream: +", true, {0, 11, 11}}));

TEST(JsonReader, AScanErrorLeavesTheObjectAsItWas) {
  Object out;
  out["kept"] = 1;
  EXPECT_THROW(Reader::Read("{\"a\":1,\"b\":{\"c\":2},\"d\":@}", out), Reader::ScanException);
  // The duplicate "a" is met first, but the rest is then scanned and the @ replaces that error
  // before any member is moved into `out`.
  EXPECT_THROW(Reader::Read("{\"a\":1,\"b\":2,\"a\":3} @", out), Reader::ScanException);
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.begin()->name, "kept");
}

// The object itself is the first level, so only depth - 1 arrays are added: Nested(3) is
// {"a":[[1]]}.
std::string Nested(int depth) {
  std::string text = "{\"a\":";
  for (int i = 1; i < depth; ++i) text += "[";
  text += "1";
  for (int i = 1; i < depth; ++i) text += "]";
  return text + "}";
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
  EXPECT_NO_THROW(Read(Nested(Reader::kMaxDepth)));
  try {
    Read(Nested(Reader::kMaxDepth + 1));
    FAIL();
  } catch (const Reader::ParseException& e) {
    EXPECT_STREQ(e.what(), "Maximum nesting depth exceeded: 256");
    // The first bracket is at offset 5 and opens level 2, so the one opening level 257 is at 5 +
    // 255 = 260.
    EXPECT_EQ(e.locationBegin.offset, 5 + Reader::kMaxDepth - 1);
  }
  // Far deeper than any stack would survive without the limit.
  std::string deep = "{\"a\":" + std::string(100000, '[');
  // After the limit is hit, the remaining brackets are scanned in a loop, without recursion, and
  // as no scan error turns up the parse error stands.
  EXPECT_THROW(Read(deep), Reader::ParseException);
}

TEST(JsonReader, KeepsMembersReadBeforeAParseError) {
  Object out;
  EXPECT_THROW(Reader::Read("{\"a\":1,\"b\":2,\"a\":3}", out), Reader::ParseException);
  // The first "a" and "b" are kept; the repeated "a" is the one refused.
  ASSERT_EQ(out.Size(), 2u);
  EXPECT_EQ(out.begin()->name, "a");
  // Members already present take part in the duplicate check.
  Object existing;
  existing["b"] = 1;
  EXPECT_THROW(Reader::Read("{\"b\":2}", existing), Reader::ParseException);
}

TEST(JsonReader, WrittenDocumentReadsBackEqual) {
  const std::string text =
      "{\"name\":\"q\\\"\\\\\\n\\t\\b\\f\\r/\xe2\x82\xac\",\"list\":[1,0.5,-2,true,false,null,"
      "[],{}],\"nested\":{\"a\":{\"b\":[[\"c\"]]}},\"escaped \\\" name\":1}";
  Object first = Read(text);
  std::string written;
  Writer writer(written);
  writer.Visit(first);
  Object second = Read(written);
  EXPECT_EQ(first, second);
  std::string again;
  Writer writer2(again);
  writer2.Visit(second);
  // The written text is compared with its own rewrite, not with the input.
  EXPECT_EQ(written, again);
}

}  // namespace
}  // namespace json
