/*
 * Checks order, refusal on empty, item lifetime and bulk draining of the queue. Most cases run on
 * one thread; the last has four producers push while the test thread swaps out whole batches.
 */
#include "base/lock/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace Corvanta::Util {
namespace {

TEST(ThreadSafeQueueTest, EmptyQueueRefusesToPopOrDrop) {
  ThreadSafeQueue<int> queue;
  int out = 7;
  EXPECT_FALSE(queue.TryPop(out));
  // A refused pop leaves the output untouched.
  EXPECT_EQ(out, 7);
  EXPECT_FALSE(queue.DropFront());
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueueTest, FirstInFirstOut) {
  ThreadSafeQueue<int> queue;
  for (int i = 1; i <= 3; ++i) {
    queue.Push(i);
  }
  EXPECT_EQ(queue.Front(), 1);
  int out = 0;
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(queue.DropFront());
  ASSERT_TRUE(queue.TryPop(out));
  // DropFront removed the 2 in between.
  EXPECT_EQ(out, 3);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueueTest, DropFrontAndDestructionDestroyTheItems) {
  auto item = std::make_shared<int>(1);
  {
    ThreadSafeQueue<std::shared_ptr<int>> queue;
    queue.Push(item);
    queue.Push(item);
    // The local pointer plus two copies in the queue make 3; each removed copy lowers the count by
    // one.
    EXPECT_EQ(item.use_count(), 3);
    EXPECT_TRUE(queue.DropFront());
    EXPECT_EQ(item.use_count(), 2);
  }
  EXPECT_EQ(item.use_count(), 1);
}

TEST(ThreadSafeQueueTest, SwapAllTakesEverythingAndLaterPushesStay) {
  ThreadSafeQueue<int> queue;
  queue.Push(1);
  queue.Push(2);
  std::deque<int> taken;
  queue.SwapAll(taken);
  EXPECT_EQ(taken, (std::deque<int>{1, 2}));
  EXPECT_TRUE(queue.IsEmpty());
  queue.Push(3);
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(taken.size(), 2u);
}

// Several producers, one consumer draining with SwapAll as the GUI tick does:
// every item arrives exactly once and each producer's items keep their order.
TEST(ThreadSafeQueueTest, SwapAllUnderSeveralProducersLosesNothing) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  ThreadSafeQueue<int> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        // Gives each producer its own range, so the value tells where it came from: producer 2,
        // item 7 is 10007, and 10007 / 5000 is 2 with remainder 7.
        queue.Push(p * kItems + i);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kItems) {
    // A new, empty batch each round; swapping in the old one would put items already counted back
    // into the queue.
    std::deque<int> batch;
    queue.SwapAll(batch);
    for (int value : batch) {
      const int p = value / kItems;
      // The next expected index per producer catches a lost, repeated or reordered item.
      ASSERT_EQ(value % kItems, next[p]) << "producer " << p;
      ++next[p];
      ++received;
    }
  }
  for (auto& t : producers) {
    t.join();
  }
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
}  // namespace Corvanta::Util
