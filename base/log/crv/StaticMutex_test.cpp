#include "base/log/crv/StaticMutex.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace crv {
namespace {

// Threads racing to be the first user must end up sharing one mutex.
TEST(StaticMutex, ConcurrentFirstUsersShareOneMutex) {
  static StaticMutex mutex;
  std::atomic<bool> go{false};
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 10000; ++i) {
        StaticMutex::Guard guard(mutex);
        counter = counter + 1;
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_TRUE(mutex.IsInitialized());
}

TEST(StaticMutex, AfterDestroyUsersRunUnlocked) {
  static StaticMutex mutex;
  EXPECT_TRUE(mutex.Lock());
  mutex.Unlock();
  mutex.Destroy();
  EXPECT_FALSE(mutex.IsInitialized());
  EXPECT_FALSE(mutex.Lock());
  StaticMutex::Guard guard(mutex);  // must not touch the destroyed mutex
}

}  // namespace
}  // namespace crv
