/*
 * Checks that Event holds at most one pending signal: further signals merge into it, and a
 * successful wait uses it up. Where a wait has to block, a second thread signals after
 * WaitUntilBlocked returns for the test thread's id, so the order does not depend on sleeps. Other
 * cases cover the system name, creation by many threads at once, and events that were not created,
 * failed to create or were closed.
 */
#include "base/lock/Event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace Corvanta {
namespace {

TEST(EventTest, ThreeSignalsLetExactlyOneWaitPass) {
  Event event;
  event.Create();
  ASSERT_TRUE(event.IsValid());
  event.Signal();
  event.Signal();
  event.Signal();
  EXPECT_TRUE(event.Wait());
  EXPECT_FALSE(event.TimedWait(0));
  EXPECT_FALSE(event.TimedWait(20));
}

TEST(EventTest, ZeroTimeoutConsumesAPendingSignalWithoutBlocking) {
  Event event;
  event.Create();
  EXPECT_FALSE(event.TimedWait(0));
  event.Signal();
  EXPECT_TRUE(event.TimedWait(0));
  EXPECT_FALSE(event.TimedWait(0));
}

TEST(EventTest, WaitBlocksUntilAnotherThreadSignals) {
  Event event;
  event.Create();
  std::atomic<bool> signalled{false};
  // Taken here because this thread will wait; inside the lambda it would be the signaller's id.
  const pid_t waiter = Corvanta::Threads::testing::CurrentThreadId();
  std::thread signaller([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(waiter));
    // Set before Signal, so that a Wait woken by the signal must find it true.
    signalled = true;
    event.Signal();
  });
  EXPECT_TRUE(event.Wait());
  EXPECT_TRUE(signalled.load());
  signaller.join();
}

TEST(EventTest, TimedWaitSeesASignalThatArrivesInTime) {
  Event event;
  event.Create();
  const pid_t waiter = Corvanta::Threads::testing::CurrentThreadId();
  std::thread signaller([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(waiter));
    event.Signal();
  });
  // The ten seconds are only a ceiling; a signal that arrives ends the wait early.
  EXPECT_TRUE(event.TimedWait(10000));
  signaller.join();
}

TEST(EventTest, NameIsGoneFromTheSystemAfterCreation) {
  Event event;
  event.Create();
  ASSERT_TRUE(event.IsValid());
  char path[128];
  // The id is padded to eight hex digits: 0x1a2b becomes 00001a2b.
  std::snprintf(path, sizeof path, "/dev/shm/sem.com.corvanta.event-%08x", event.GetId());
  EXPECT_NE(access(path, F_OK), 0) << path;
}

TEST(EventTest, EventsCreatedAtOnceByManyThreadsAreIndependent) {
  constexpr int kThreads = 16;
  std::vector<Event> events(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> creators;
  for (int i = 0; i < kThreads; ++i) {
    creators.emplace_back([&, i] {
      ++ready;
      // Holds every creator back until all 16 have arrived, so that the Create calls overlap.
      while (ready.load() < kThreads) {
      }
      events[i].Create();
    });
  }
  for (auto& t : creators) {
    t.join();
  }
  for (auto& e : events) {
    ASSERT_TRUE(e.IsValid());
  }
  events[3].Signal();
  for (int i = 0; i < kThreads; ++i) {
    // Two events sharing one system semaphore would show the signal at a wrong index or lose it at
    // 3.
    EXPECT_EQ(events[i].TimedWait(0), i == 3) << i;
  }
}

TEST(EventTest, UnusableEventFailsQuietly) {
  Event never;  // not created
  EXPECT_NE(never.Signal(), 0);
  EXPECT_FALSE(never.Wait());
  EXPECT_FALSE(never.TimedWait(0));
  EXPECT_FALSE(never.TimedWait(5));

  Event failed;
  // A name with a second separator cannot be created.
  failed.CreateNamed("no/such/dir-%08x");
  EXPECT_FALSE(failed.IsValid());
  EXPECT_FALSE(failed.TimedWait(1));
}

TEST(EventTest, ClosedEventIsUnusable) {
  Event event;
  event.Create();
  EXPECT_EQ(event.Close(), 0);
  EXPECT_FALSE(event.IsValid());
  EXPECT_NE(event.Signal(), 0);
  event.CloseQuietly();
}

}  // namespace
}  // namespace Corvanta
