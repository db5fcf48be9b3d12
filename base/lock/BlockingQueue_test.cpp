#include "base/lock/BlockingQueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace Corvanta::Util {
namespace {

TEST(BlockingQueueTest, PopWaitsForAPushFromAnotherThread) {
  BlockingQueue<int> queue;
  const pid_t consumer = Corvanta::Threads::testing::CurrentThreadId();
  std::thread producer([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(consumer));
    queue.Push(5);
  });
  int out = 0;
  EXPECT_TRUE(queue.Pop(out));
  EXPECT_EQ(out, 5);
  producer.join();
}

// A consumer that takes items without waiting leaves the push's signal
// pending; its next Pop on the empty queue returns false at once. Callers must
// treat that as "nothing this time", not as the end of the queue.
TEST(BlockingQueueTest, StaleSignalMakesOnePopComeBackEmpty) {
  BlockingQueue<int> queue;
  queue.Push(1);
  queue.Push(2);
  int out = 0;
  ASSERT_TRUE(queue.Pop(out));
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out, 2);
  EXPECT_FALSE(queue.Pop(out));

  // The queue keeps working for a consumer that calls Pop again.
  const pid_t consumer = Corvanta::Threads::testing::CurrentThreadId();
  std::thread producer([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(consumer));
    queue.Push(3);
  });
  while (!queue.Pop(out)) {
  }
  EXPECT_EQ(out, 3);
  producer.join();
}

// Several producers and a consumer that loops on Pop until it sees every
// producer's end marker: nothing is lost, even across spurious empty pops.
TEST(BlockingQueueTest, LoopingConsumerReceivesEveryItemFromSeveralProducers) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  constexpr int kEnd = -1;
  BlockingQueue<int> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        queue.Push(p * kItems + i);
        if (i % 97 == 0) {
          usleep(100);  // let the queue run empty now and then
        }
      }
      queue.Push(kEnd);
    });
  }
  std::vector<int> next(kProducers, 0);
  int ends = 0;
  int received = 0;
  while (ends < kProducers) {
    int value = 0;
    if (!queue.Pop(value)) {
      continue;
    }
    if (value == kEnd) {
      ++ends;
      continue;
    }
    const int p = value / kItems;
    ASSERT_EQ(value % kItems, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : producers) {
    t.join();
  }
  EXPECT_EQ(received, kProducers * kItems);
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
}  // namespace Corvanta::Util
