#include "base/lock/CallOnce.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Corvanta::Lock {
namespace {

struct Work {
  OnceGuard* guard = nullptr;
  int callers = 0;  // how many race for the guard
  std::atomic<int> runs{0};
  int value = 0;  // written only by the function; read after CallOnce returns
};

void SlowInit(void* argument) {
  auto* work = static_cast<Work*>(argument);
  ++work->runs;
  // Finish only once every caller has claimed the guard, so that all of
  // them really race with this run instead of arriving after it.
  while (work->guard && static_cast<int>(work->guard->claims.load()) < work->callers) usleep(100);
  work->value = 42;
}

TEST(CallOnceTest, RacingCallersRunItOnceAndAllSeeItsResult) {
  OnceGuard guard;
  Work work;
  constexpr int kThreads = 8;
  work.guard = &guard;
  work.callers = kThreads;
  std::vector<int> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CallOnce(&guard, SlowInit, &work);
      seen[i] = work.value;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(work.runs.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], 42) << i;
  }
  CallOnce(&guard, SlowInit, &work);
  EXPECT_EQ(work.runs.load(), 1);
}

}  // namespace
}  // namespace Corvanta::Lock
