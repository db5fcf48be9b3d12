#include "src/json/Elements.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/json/Lookup.h"
#include "src/json/Writer.h"

namespace json {
namespace {

TEST(JsonElements, TypedAccessOfAnotherKindIsABadCast) {
  UnknownElement number = 1.0;
  try {
    (void)number.AsString();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad cast");
  }
  EXPECT_THROW((void)number.AsObject(), Exception);
  EXPECT_THROW((void)UnknownElement().AsBoolean(), Exception);
  EXPECT_EQ(number.AsNumber().Value(), 1.0);
}

TEST(JsonElements, MakeKeepsTheSameKindAndResetsAnother) {
  UnknownElement e = 4.0;
  e.MakeNumber().Value() += 1;
  EXPECT_EQ(e.AsNumber().Value(), 5.0);
  EXPECT_EQ(e.MakeString().Value(), "");
  e.MakeArray().Append(1);
  EXPECT_EQ(e.MakeArray().Size(), 1u);
  EXPECT_TRUE(e.MakeObject().Empty());
  EXPECT_FALSE(e.MakeBoolean().Value());
  e.MakeNull();
  EXPECT_EQ(e, UnknownElement());
}

TEST(JsonElements, CopiesAreDeepAndAssignmentChangesKind) {
  Object inner;
  inner["k"] = "v";
  UnknownElement a = inner;
  UnknownElement b = a;
  b.MakeObject()["k"] = "changed";
  EXPECT_EQ(a.AsObject().Find("k")->element.AsString().Value(), "v");
  b = "text";
  EXPECT_EQ(b.AsString().Value(), "text");
  b = true;
  EXPECT_TRUE(b.AsBoolean().Value());
}

TEST(JsonElements, EqualityNeedsSameKindValueAndMemberOrder) {
  Object ab, ba;
  ab["a"] = 1;
  ab["b"] = 2;
  ba["b"] = 2;
  ba["a"] = 1;
  EXPECT_FALSE(UnknownElement(ab) == UnknownElement(ba));
  EXPECT_TRUE(UnknownElement(ab) == UnknownElement(Object(ab)));
  EXPECT_FALSE(UnknownElement(1.0) == UnknownElement(true));
  EXPECT_FALSE(UnknownElement("1") == UnknownElement(1.0));
  EXPECT_TRUE(UnknownElement(Null()) == UnknownElement());
  Array one, two;
  one.Append(1);
  two.Append(1);
  two.Append(1);
  EXPECT_FALSE(UnknownElement(one) == UnknownElement(two));
}

TEST(JsonElements, InsertRefusesADuplicateName) {
  Object o;
  o.Insert(Object::Member("a", 1));
  o.Insert(Object::Member("c", 3));
  auto pos = o.Insert(Object::Member("b", 2), std::next(o.begin()));
  EXPECT_EQ(pos->name, "b");
  try {
    o.Insert(Object::Member("a", 9));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Object member already exists: a");
  }
  std::string names;
  for (const auto& m : o) names += m.name;
  EXPECT_EQ(names, "abc");
  EXPECT_EQ(o.Find("a")->element.AsNumber().Value(), 1.0);
}

TEST(JsonElements, IndexingANewNameAppendsNullLast) {
  Object o;
  o["first"] = 1;
  o["missing"];
  o["first"] = 2;
  std::string out;
  Writer(out).Visit(o);
  EXPECT_EQ(out, "{\n\t\"first\" : 2.000000,\n\t\"missing\" : null\n}");
}

TEST(JsonLookup, AnswersOnlyForTheExpectedKind) {
  Object o;
  o["s"] = "text";
  o["n"] = 3.99;
  o["m"] = -3.99;
  o["b"] = true;
  o["big"] = 1e12;
  o["nan"] = NAN;

  std::string s = "keep";
  EXPECT_FALSE(GetString(o, "n", s));
  EXPECT_FALSE(GetString(o, "absent", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(GetString(o, "s", s));
  EXPECT_EQ(s, "text");

  int32_t i = 42;
  EXPECT_FALSE(GetInt(o, "s", i));
  EXPECT_EQ(i, 42);
  struct IntCase {
    const char* name;
    int32_t value;
  };
  for (IntCase c : {IntCase{"n", 3}, IntCase{"m", -3}, IntCase{"big", INT32_MAX},
                    IntCase{"nan", 0}}) {
    EXPECT_TRUE(GetInt(o, c.name, i));
    EXPECT_EQ(i, c.value) << c.name;
  }

  double d = 0;
  float f = 0;
  bool b = false;
  EXPECT_TRUE(GetNumber(o, "n", d));
  EXPECT_EQ(d, 3.99);
  EXPECT_TRUE(GetFloat(o, "n", f));
  EXPECT_EQ(f, 3.99f);
  EXPECT_FALSE(GetBool(o, "n", b));
  EXPECT_TRUE(GetBool(o, "b", b));
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace json
