/*
 * Checks when a RefCounted object is deleted and what its count is after creation, copying and
 * assignment. Counted reports its destruction to a counter in the test, which lets a test see a
 * deletion without touching the dead object. The last test covers the atomic helpers alone.
 */
#include "base/lock/RefCounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/lock/Atomic.h"

namespace Corvanta::Lock {
namespace {

// The deletions counter belongs to the test and must outlive the object.
class Counted : public RefCounted {
 public:
  Counted(std::atomic<int>* deletions, int32_t initial) : RefCounted(initial), m_deletions(deletions) {}
  ~Counted() override { ++*m_deletions; }

 private:
  std::atomic<int>* m_deletions;
};

TEST(RefCountedTest, ReleaseAtOneDeletesAndReturnsZero) {
  std::atomic<int> deletions{0};
  auto* object = new Counted(&deletions, 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(deletions.load(), 0);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(deletions.load(), 1);
}

TEST(RefCountedTest, ANewObjectOrACopyStartsAtZeroUnlessTold) {
  std::atomic<int> deletions{0};
  Counted plain(&deletions, 0);
  Counted copy(plain);
  // This reference is not given back: a Release to 0 would call delete on a stack object.
  plain.AddRef();
  EXPECT_EQ(plain.RefCount(), 1);
  EXPECT_EQ(copy.RefCount(), 0);
  copy = plain;  // assigning leaves each count alone
  EXPECT_EQ(copy.RefCount(), 0);
  EXPECT_EQ(Counted(&deletions, 3).RefCount(), 3);
  EXPECT_EQ(deletions.load(), 1);  // only the temporary is gone
}

TEST(RefCountedTest, ConcurrentAddRefAndReleaseDeleteExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> deletions{0};
    constexpr int kThreads = 8;
    // One starting reference per thread. The inner pairs therefore never reach 0, and whichever
    // thread makes the last of the 8 final releases deletes the object.
    auto* object = new Counted(&deletions, kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([object] {
        for (int k = 0; k < 100; ++k) {
          object->AddRef();
          object->Release();
        }
        object->Release();
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    ASSERT_EQ(deletions.load(), 1) << round;
  }
}

TEST(AtomicTest, IncrementAndDecrementReturnTheNewValue) {
  std::atomic<int32_t> counter{0};
  EXPECT_EQ(Atomic::Increment(counter), 1);
  EXPECT_EQ(Atomic::Increment(counter), 2);
  EXPECT_EQ(AtomicDecrement(counter), 1);
  EXPECT_EQ(AtomicDecrement(counter), 0);
  EXPECT_EQ(AtomicDecrement(counter), -1);
}

}  // namespace
}  // namespace Corvanta::Lock
