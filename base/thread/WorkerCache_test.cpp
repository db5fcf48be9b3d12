/*
 * The cache is checked for its limit, its reuse order and its run-and-wait cycle, with a separate
 * table test for the processor count that supplies its default maximum. Each test returns its
 * workers before the cache goes out of scope, because the destructor ends only idle ones.
 */
#include "base/thread/WorkerCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/thread/ProcessorCount.h"

namespace Corvanta {
namespace {

int32_t CountUp(void* argument) {
  ++*static_cast<std::atomic<int>*>(argument);
  return 0;
}

TEST(WorkerCacheTest, HandsOutNoMoreThanTheMaximum) {
  WorkerCache cache;
  EXPECT_EQ(cache.GetMaximum(), System::GetProcessorCount());
  cache.SetMaximum(3);
  WorkerCache::Worker* workers[8] = {};
  EXPECT_EQ(cache.Take(0, workers), 0u);
  EXPECT_EQ(cache.Take(2, workers), 2u);
  // Two of three are out, so a request for five yields one, written to slot 2.
  EXPECT_EQ(cache.Take(5, workers + 2), 1u);
  EXPECT_EQ(cache.Take(1, workers + 3), 0u);
  cache.Return(3, workers);
  EXPECT_EQ(cache.GetInUse(), 0u);
  // Returned workers are reused, newest first.
  WorkerCache::Worker* again = nullptr;
  EXPECT_EQ(cache.Take(1, &again), 1u);
  // The idle list is used from its back, so the worker returned last, slot 2, comes out first.
  EXPECT_EQ(again, workers[2]);
  cache.Return(1, &again);
}

TEST(WorkerCacheTest, WorkersRunEntriesAndSignalWhenDone) {
  WorkerCache cache;
  cache.SetMaximum(2);
  WorkerCache::Worker* workers[2] = {};
  ASSERT_EQ(cache.Take(2, workers), 2u);
  std::atomic<int> runs{0};
  for (int round = 0; round < 3; ++round) {
    for (auto* worker : workers) {
      // Run refuses a worker that still has an entry, so a new round may start only after the
      // waits of the previous one.
      ASSERT_TRUE(WorkerCache::Run(worker, CountUp, &runs));
    }
    for (auto* worker : workers) {
      EXPECT_TRUE(WorkerCache::WaitDoneFor(worker, 10000));
      EXPECT_TRUE(WorkerCache::IsIdle(worker));
    }
  }
  EXPECT_EQ(runs.load(), 6);
  // The wait in the last round used up the done signal, so a second wait with no time to spare
  // must fail.
  EXPECT_FALSE(WorkerCache::WaitDoneFor(workers[0], 0));
  cache.Return(2, workers);
}

TEST(ProcessorCountTest, FallsBackToTheLogicalCountWhenThePhysicalReadsZero) {
  struct Case {
    uint32_t (*physical)();
    uint32_t (*logical)();
    uint32_t expected;
  };
  // A nonzero physical count wins even when the logical one is larger; if both read 0, the result
  // stays 0.
  const Case cases[] = {
      {[]() -> uint32_t { return 4; }, []() -> uint32_t { return 8; }, 4},
      {[]() -> uint32_t { return 0; }, []() -> uint32_t { return 8; }, 8},
      {[]() -> uint32_t { return 0; }, []() -> uint32_t { return 0; }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(System::internal::ReadProcessorCount(c.physical, c.logical), c.expected);
  }
  EXPECT_GT(System::GetProcessorCount(), 0u);
}

}  // namespace
}  // namespace Corvanta
