/*
 * Pins the exact text Writer produces for layout, escapes and numbers, and feeds some of it to
 * Reader to check that an equal tree comes back. Most cases go through Write, which starts from an
 * empty output.
 */
#include "src/json/Writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/json/Reader.h"

namespace json {
namespace {

std::string Write(const Object& object) {
  std::string out;
  Writer writer(out);
  writer.Visit(object);
  return out;
}

TEST(JsonWriter, WritesTabsAndSpacedColons) {
  Object o;
  o["name"] = "a";
  Array list;
  list.Append(1);
  list.Append(true);
  list.Append(Null());
  o["list"] = list;
  o["empty"] = Object();
  // Members come out in the order they were set; sorted by name, "empty" would lead. The last
  // entry takes no comma.
  EXPECT_EQ(Write(o),
            "{\n\t\"name\" : \"a\",\n\t\"list\" : [\n\t\t1.000000,\n\t\ttrue,\n\t\tnull\n\t],\n"
            "\t\"empty\" : {}\n}");
}

TEST(JsonWriter, AppendsToTheOutputWithoutClearingIt) {
  std::string out = "x";
  Writer writer(out);
  writer.Visit(Object());
  writer.Visit(Object());
  EXPECT_EQ(out, "x{}{}");
}

TEST(JsonWriter, EscapesStringsAndNames) {
  Object o;
  o["q\"n"] = std::string("\"\\\n\t\b\f\r/\x01\xc3\xa9");
  EXPECT_EQ(Write(o), "{\n\t\"q\\\"n\" : \"\\\"\\\\\\n\\t\\b\\f\\r/\\u0001\xc3\xa9\"\n}");
}

TEST(JsonWriter, EveryControlByteIsEscapedAndReadsBack) {
  std::string all;
  // The range includes 0x7f, which lies above the escaped control bytes and is copied raw.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  Object o;
  o[all] = all;
  const std::string text = Write(o);
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << static_cast<int>(c);
  EXPECT_NE(text.find("\\u0000\\u0001"), std::string::npos);
  EXPECT_NE(text.find("\\u001f"), std::string::npos);
  Object back;
  Reader::Read(text, back);
  EXPECT_EQ(back, o);
}

TEST(JsonWriter, NumbersHaveSixDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e-7 rounds to zero at six decimals. 1e30 would need 31 digits, a point and six decimals, 38
  // characters, so it switches to the exponent form.
  const Case cases[] = {
      {0.5, "0.500000"},
      {1, "1.000000"},
      {-2.25, "-2.250000"},
      {1e-7, "0.000000"},
      {0.1, "0.100000"},
      {123456789, "123456789.000000"},
      // Too long for six decimals in 31 characters, or not a JSON number at all.
      {1e30, "1e+30"},
      {INFINITY, "null"},
      {NAN, "null"},
  };
  for (const Case& c : cases) {
    Object o;
    o["n"] = c.value;
    EXPECT_EQ(Write(o), std::string("{\n\t\"n\" : ") + c.text + "\n}") << c.value;
  }
  Object big;
  big["n"] = 1e30;
  Object back;
  Reader::Read(Write(big), back);
  EXPECT_EQ(back, big);
}

}  // namespace
}  // namespace json
