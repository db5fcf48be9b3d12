/*
 * Follows the reference count through each way of filling, moving and emptying a RefPtr. The
 * objects count their own deletions in a local of the test, so both a leaked reference and an
 * early release show up as a wrong number.
 */
#include "base/lock/RefPtr.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/lock/RefCounted.h"

namespace Corvanta::Lock {
namespace {

class Counted : public RefCounted {
 public:
  explicit Counted(int* deletions) : m_deletions(deletions) {}
  ~Counted() override { ++*m_deletions; }

 private:
  int* m_deletions;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
};

// How each way of filling a pointer changes the count: a raw pointer or a copy
// adds a reference, Adopt and a move do not.
TEST(RefPtrTest, TakingAddsAReferenceAndAdoptingDoesNot) {
  int deletions = 0;
  auto* object = new Counted(&deletions);
  {
    RefPtr<Counted> taken(object);
    EXPECT_EQ(object->RefCount(), 1);
    RefPtr<Counted> copy = taken;
    EXPECT_EQ(object->RefCount(), 2);
    RefPtr<Counted> moved = std::move(copy);
    EXPECT_EQ(object->RefCount(), 2);
    EXPECT_FALSE(copy);
    // Adds by hand the reference that Adopt takes over next. The count is then 3, for taken, moved
    // and adopted, and their three releases at the end of the block delete the object once.
    object->AddRef();
    RefPtr<Counted> adopted = RefPtr<Counted>::Adopt(object);
    EXPECT_EQ(object->RefCount(), 3);
    EXPECT_TRUE(adopted == taken);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(RefPtrTest, DetachHandsTheReferenceOverAndResetGivesItBack) {
  int deletions = 0;
  RefPtr<Counted> held(new Counted(&deletions));
  Counted* raw = held.Detach();
  EXPECT_FALSE(held);
  EXPECT_EQ(raw->RefCount(), 1);
  RefPtr<Counted> again = RefPtr<Counted>::Adopt(raw);
  RefPtr<Counted> other;
  // Swapping exchanges only the pointers, so the count stays at 1.
  other.swap(again);
  EXPECT_EQ(other.Get(), raw);
  EXPECT_EQ(deletions, 0);
  other.Reset();
  EXPECT_EQ(deletions, 1);
  other = nullptr;
  EXPECT_FALSE(other);
}

TEST(RefPtrTest, AssigningReleasesTheOldObject) {
  int deletions = 0;
  RefPtr<Counted> held(new Counted(&deletions));
  // The raw pointer becomes a temporary RefPtr, which is swapped with held and then releases the
  // old object.
  held = new Counted(&deletions);
  EXPECT_EQ(deletions, 1);
  RefPtr<Counted>& alias = held;
  // The by-value parameter adds a reference first, so the count goes from 1 to 2 and back and
  // never touches 0.
  held = alias;  // assigning the pointer to itself keeps the object
  EXPECT_EQ(held->RefCount(), 1);
  EXPECT_EQ(deletions, 1);
}

TEST(RefPtrTest, MakeRefTakesTheFirstReferenceAndDerivedPointersConvert) {
  int deletions = 0;
  {
    RefPtr<Derived> derived = MakeRef<Derived>(&deletions);
    EXPECT_EQ(derived->RefCount(), 1);
    RefPtr<Counted> copied = derived;
    EXPECT_EQ(derived->RefCount(), 2);
    // Moving to the base type detaches the pointer from derived, so the count stays at 2.
    RefPtr<Counted> moved = std::move(derived);
    EXPECT_FALSE(derived);
    EXPECT_EQ(moved->RefCount(), 2);
    EXPECT_TRUE(moved == copied);
  }
  EXPECT_EQ(deletions, 1);
}

}  // namespace
}  // namespace Corvanta::Lock
