/*
 * Exercises the JSON value types through their public interface: typed access and kind changes on
 * an element, the object and array containers, and finally the look-ups that read plain values out
 * of an object. Container sizes are picked to cross the points where storage changes, since an
 * object gains its index at 128 members and an array adds a block when the last one is full.
 * Refused calls are checked for what they leave behind as well as for the refusal.
 */
#include "src/json/Elements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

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
  // A default element is a Null without an implementation, and it must still answer with the
  // exception.
  EXPECT_THROW((void)UnknownElement().AsBoolean(), Exception);
  EXPECT_EQ(number.AsNumber().Value(), 1.0);
}

TEST(JsonElements, MakeKeepsTheSameKindAndResetsAnother) {
  UnknownElement e = 4.0;
  // The kind matches, so the reference reaches the stored 4.0 itself and the addition is kept.
  e.MakeNumber().Value() += 1;
  EXPECT_EQ(e.AsNumber().Value(), 5.0);
  EXPECT_EQ(e.MakeString().Value(), "");
  e.MakeArray().Append(1);
  // Asking for an array again must keep the element just appended; a reset here would give size 0.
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
  // Without its own constructor for const char*, the literal would convert to bool and AsString
  // would throw.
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
  // Both objects hold the same pairs, but members are compared in list order, so a, b differs from
  // b, a.
  EXPECT_FALSE(UnknownElement(ab) == UnknownElement(ba));
  EXPECT_TRUE(UnknownElement(ab) == UnknownElement(Object(ab)));
  EXPECT_FALSE(UnknownElement(1.0) == UnknownElement(true));
  EXPECT_FALSE(UnknownElement("1") == UnknownElement(1.0));
  EXPECT_TRUE(UnknownElement(Null()) == UnknownElement());
  Array one, two;
  one.Append(1);
  two.Append(1);
  two.Append(1);
  // The shorter array is a prefix of the longer one, so the size has to tell them apart.
  EXPECT_FALSE(UnknownElement(one) == UnknownElement(two));
}

TEST(JsonElements, InsertRefusesADuplicateName) {
  Object o;
  o.Insert(Object::Member("a", 1));
  o.Insert(Object::Member("c", 3));
  // Insertion happens in front of the given position, here c, which puts b between a and c.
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
  // The refused insert must not have replaced the value 1 with 9.
  EXPECT_EQ(o.Find("a")->element.AsNumber().Value(), 1.0);
}

TEST(JsonElements, IndexingANewNameAppendsNullLast) {
  Object o;
  o["first"] = 1;
  // Merely naming a member creates it, as a Null at the end.
  o["missing"];
  o["first"] = 2;
  std::string out;
  Writer(out).Visit(o);
  // The second assignment to first changes its value but not its place. Integers and doubles share
  // one number kind, so 2 is written with decimals.
  EXPECT_EQ(out, "{\n\t\"first\" : 2.000000,\n\t\"missing\" : null\n}");
}

// Small objects scan their names and large ones keep an index; both must
// agree on order, look-ups, duplicates, removal and copies.
TEST(JsonElements, LookUpsHoldAtEverySizeThroughEraseCopyAndMove) {
  // 127 members are still scanned, 128 is the first size with an index, and 129 adds one member to
  // an existing index.
  for (int size : {3, 127, 128, 129, 2000}) {
    SCOPED_TRACE(size);
    Object object;
    for (int i = 0; i < size; ++i) object["k" + std::to_string(i)] = i;
    EXPECT_THROW(object.Insert(Object::Member("k0", 1)), Exception);
    EXPECT_EQ(object.Size(), static_cast<size_t>(size));

    // Remove every third member, then add one back under a removed name.
    for (auto it = object.begin(); it != object.end();) {
      const int value = static_cast<int>(it->element.AsNumber().Value());
      // Erase returns the following member; stepping on from the erased iterator would be invalid.
      it = value % 3 == 0 ? object.Erase(it) : std::next(it);
    }
    // Succeeds only if the removal also took k0 out of the index, since a stale entry would count
    // as a duplicate.
    object.Insert(Object::Member("k0", -1));

    Object copy = object;
    object["k1"] = 100;  // the copy is independent
    // The copy's index must refer to its own list nodes, and it has to stay right when those nodes
    // change owner.
    Object moved = std::move(copy);
    int expected = 0;
    for (int i = 0; i < size; ++i) {
      const std::string name = "k" + std::to_string(i);
      const auto found = moved.Find(name);
      if (i % 3 == 0 && i != 0) {
        EXPECT_EQ(found, moved.end()) << name;
        continue;
      }
      ASSERT_NE(found, moved.end()) << name;
      EXPECT_EQ(found->name, name);
      EXPECT_EQ(found->element.AsNumber().Value(), i == 0 ? -1 : i);
      ++expected;
    }
    // For 127 members, 43 multiples of three are removed and k0 comes back, which leaves 85.
    EXPECT_EQ(moved.Size(), static_cast<size_t>(expected));
    EXPECT_EQ(moved.Find("k1")->element.AsNumber().Value(), 1);
    EXPECT_EQ(object.Find("k1")->element.AsNumber().Value(), 100);
    EXPECT_EQ(std::prev(moved.end())->name, "k0");  // re-added last
    EXPECT_EQ(moved.Find("missing"), moved.end());
  }
}

TEST(JsonElements, AppendingAnObjectMovesAllMembersOrNone) {
  // An empty target takes over the other's list whole, 5 members cross the index limit during the
  // append, and 300 are indexed beforehand.
  for (int size : {0, 5, 300}) {
    SCOPED_TRACE(size);
    Object target;
    for (int i = 0; i < size; ++i) target["t" + std::to_string(i)] = i;
    Object more;
    for (int i = 0; i < 200; ++i) more["m" + std::to_string(i)] = i;
    target.Append(std::move(more));
    // Reading more after the move is intended, because Append promises to leave its source empty.
    EXPECT_TRUE(more.Empty());
    ASSERT_EQ(target.Size(), static_cast<size_t>(size + 200));
    EXPECT_EQ(std::prev(target.end())->name, "m199");
    EXPECT_EQ(target.Find("m150")->element.AsNumber().Value(), 150);
    // A name that came in with the append must block a duplicate just as one inserted directly
    // does.
    EXPECT_THROW(target.Insert(Object::Member("m7")), Exception);

    Object clash;
    clash["new"] = 1;
    clash["m3"] = 2;
    // The free name stands before the taken one, so checking and moving member by member would
    // already have let it through. The source keeps both members, since std::move alone moves
    // nothing.
    EXPECT_THROW(target.Append(std::move(clash)), Exception);
    EXPECT_EQ(target.Size(), static_cast<size_t>(size + 200));
    EXPECT_EQ(clash.Size(), 2u);
    EXPECT_EQ(target.Find("new"), target.end());
  }
}

TEST(JsonElements, ArrayKeepsOrderAndAppendedReferencesAcrossGrowth) {
  Array array;
  std::vector<UnknownElement*> kept;
  // Holding a thousand elements takes eight blocks, which have room for 1020, so these pointers
  // live through every growth step.
  for (int i = 0; i < 1000; ++i) kept.push_back(&array.Append(i));
  ASSERT_EQ(array.Size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(kept[i]->AsNumber().Value(), i);
    // Compares addresses, not values: the element must still be where Append put it.
    EXPECT_EQ(&array[i], kept[i]);
  }
  int next = 0;
  for (const UnknownElement& element : array) EXPECT_EQ(element.AsNumber().Value(), next++);
  EXPECT_EQ(next, 1000);

  Array copy = array;
  EXPECT_EQ(copy, array);
  copy[999] = "changed";
  EXPECT_FALSE(copy == array);
  EXPECT_EQ(array[999].AsNumber().Value(), 999);
  copy.Clear();
  EXPECT_TRUE(copy.Empty());
  EXPECT_EQ(copy.begin(), copy.end());
  // After Clear there are no blocks left, so this append must start again with a first block.
  copy.Append(true);
  EXPECT_TRUE(copy[0].AsBoolean().Value());
}

TEST(JsonLookup, AnswersOnlyForTheExpectedKind) {
  Object o;
  o["s"] = "text";
  // The pair 3.99 and -3.99 separates truncation from rounding, which would give 4 and -4, and
  // from flooring, which would turn the second into -4.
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
  for (IntCase c : {IntCase{"n", 3}, IntCase{"m", -3}}) {
    EXPECT_TRUE(GetInt(o, c.name, i));
    EXPECT_EQ(i, c.value) << c.name;
  }
  // Nothing an int cannot hold is taken.
  for (const char* name : {"big", "nan"}) {
    EXPECT_FALSE(GetInt(o, name, i)) << name;
    // The -3 is left over from the last round of the loop above.
    EXPECT_EQ(i, -3) << name;
  }

  double d = 0;
  float f = 0;
  bool b = false;
  EXPECT_TRUE(GetNumber(o, "n", d));
  EXPECT_EQ(d, 3.99);
  EXPECT_TRUE(GetFloat(o, "n", f));
  EXPECT_EQ(f, 3.99f);
  // A number is not read as true or false, not even a nonzero one.
  EXPECT_FALSE(GetBool(o, "n", b));
  EXPECT_TRUE(GetBool(o, "b", b));
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace json
