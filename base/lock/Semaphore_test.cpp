/*
 * Checks the counting semaphore through one handle and through two handles on the same name. The
 * creator's name must be visible to the system until the creator closes, whatever an opener does.
 */
#include "base/lock/Semaphore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace Corvanta {
namespace {

// Skips the leading slash, so "/abc" gives "/dev/shm/sem.abc"; the name must not be empty.
std::string ShmPath(const char* name) { return std::string("/dev/shm/sem.") + (name + 1); }

TEST(SemaphoreTest, NameStaysUntilCloseSoAnotherHandleCanOpenIt) {
  Semaphore creator;
  ASSERT_TRUE(creator.Create());
  char name[256];
  creator.GetName(name, sizeof name);
  char expected[64];
  std::snprintf(expected, sizeof expected, "/com.corvanta.sem-%08x", creator.GetId());
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(access(ShmPath(name).c_str(), F_OK), 0);

  Semaphore opener;
  ASSERT_TRUE(opener.Open(name));
  // Both posts go in through the creator and come out through the opener, so two waits succeed and
  // the third finds 0.
  creator.Post();
  creator.Post();
  EXPECT_TRUE(opener.Wait());
  EXPECT_TRUE(opener.TimedWait(0));
  EXPECT_FALSE(opener.TimedWait(0));

  // The opener closing first must not take the creator's name away.
  opener.Close();
  EXPECT_EQ(access(ShmPath(name).c_str(), F_OK), 0);
  creator.Close();
  EXPECT_NE(access(ShmPath(name).c_str(), F_OK), 0);
}

TEST(SemaphoreTest, CountsEveryPost) {
  Semaphore semaphore;
  ASSERT_TRUE(semaphore.Create());
  for (int i = 0; i < 3; ++i) {
    semaphore.Post();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(semaphore.TimedWait(0)) << i;
  }
  EXPECT_FALSE(semaphore.TimedWait(10));
}

TEST(SemaphoreTest, TimedWaitSeesAPostFromAnotherThread) {
  Semaphore semaphore;
  ASSERT_TRUE(semaphore.Create());
  const pid_t waiter = Corvanta::Threads::testing::CurrentThreadId();
  std::thread poster([&] {
    // Posting only after this returns makes the main thread wait for the post instead of finding
    // it ready.
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(waiter));
    semaphore.Post();
  });
  EXPECT_TRUE(semaphore.TimedWait(10000));
  poster.join();
}

TEST(SemaphoreTest, OpeningAMissingNameFails) {
  Semaphore semaphore;
  // The ending is not eight hex digits, so Create cannot produce this name.
  EXPECT_FALSE(semaphore.Open("/com.corvanta.sem-qh-missing"));
  EXPECT_FALSE(semaphore.Open(nullptr));
  // Without a handle this returns at once instead of blocking.
  EXPECT_FALSE(semaphore.Wait());
  EXPECT_FALSE(semaphore.TimedWait(0));
}

}  // namespace
}  // namespace Corvanta
