/*
 * Exercises the poll set through its public calls on one end of a connected socket pair, so that
 * the test itself decides what is ready: a fresh pair is writable at once, and a byte written to
 * the other end makes it readable too. The readiness tests register interest, wait with a zero
 * timeout and read the events through a pointer that holds only until the next wait. The
 * notification tests wait without limit, so a lost wake-up shows as a hang and not as a failed
 * check.
 */
#include "qhl_dl2/net/PollSocketPollSet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "qhl_dl2/testsupport/HeldDescriptors.h"

namespace qhl {
namespace {

class PollSocketPollSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PollSocketPollSet::Create(set_), NET_OK);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
  }
  void TearDown() override {
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  // A wait without limit on a socket with nothing to read, and one
  // notification, sent once the waiter sleeps inside select.
  void NotifyAWaitWithoutLimit() {
    ASSERT_EQ(set_->Add(pair_[0], POLL_READABLE), NET_OK);
    // Zero means the waiter has not started; the loop below spins until the thread has published
    // its id, which WaitUntilBlocked needs.
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
      waiterId = Corvanta::Threads::testing::CurrentThreadId();
      const SocketPollEvent* events;
      uint32_t count;
      EXPECT_EQ(set_->Wait(&events, &count, -1), NET_OK);
    });
    while (waiterId.load() == 0) std::this_thread::yield();
    // An EXPECT, because returning here would destroy a joinable std::thread and terminate the
    // process. Notify and join must run either way.
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(waiterId.load()));
    set_->Notify();
    waiter.join();
  }
  std::shared_ptr<PollSocketPollSet> set_;
  int pair_[2] = {-1, -1};
  const SocketPollEvent* events_ = nullptr;
  uint32_t count_ = 0;
};

TEST_F(PollSocketPollSetTest, NotifyBeforeWaitMakesThatWaitReturnAtOnce) {
  set_->Notify();
  ASSERT_EQ(set_->Add(pair_[0], POLL_READABLE), NET_OK);  // nothing to read
  EXPECT_EQ(set_->Wait(&events_, &count_, -1), NET_OK);   // would block without the notification
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(events_, nullptr);
  EXPECT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);  // consumed: nothing pending
  EXPECT_EQ(count_, 0u);
}

TEST_F(PollSocketPollSetTest, NotifyWakesAWaitWithoutLimit) { NotifyAWaitWithoutLimit(); }

TEST_F(PollSocketPollSetTest, AWakeUpIsUsedUpByTheWaitItEnds) {
  NotifyAWaitWithoutLimit();
  // A wake-up left unread would end this wait early.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(set_->Wait(&events_, &count_, 50 * kNanosecondsPerMillisecond), NET_OK);
  // A wait up to 5 ms short still passes, but one ended at once by a leftover wake-up does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(count_, 0u);
}

TEST_F(PollSocketPollSetTest, ReportsOnlyTheReadinessAskedForAndPresent) {
  ASSERT_EQ(set_->Add(pair_[0], POLL_READABLE | POLL_WRITABLE), NET_OK);
  ASSERT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);
  ASSERT_EQ(count_, 1u);
  EXPECT_EQ(events_[0].descriptor, static_cast<uint32_t>(pair_[0]));
  EXPECT_EQ(events_[0].bits, static_cast<uint32_t>(POLL_WRITABLE));

  // The byte is never read, so each later wait finds the socket readable again.
  ASSERT_EQ(::write(pair_[1], "x", 1), 1);
  ASSERT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);
  ASSERT_EQ(count_, 1u);
  EXPECT_EQ(events_[0].bits, static_cast<uint32_t>(POLL_READABLE | POLL_WRITABLE));

  // Takes the interest from 3 down to 1: the socket is still writable, but that is no longer
  // reported.
  ASSERT_EQ(set_->Remove(pair_[0], POLL_WRITABLE), NET_OK);
  ASSERT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);
  ASSERT_EQ(count_, 1u);
  EXPECT_EQ(events_[0].bits, static_cast<uint32_t>(POLL_READABLE));
}

TEST_F(PollSocketPollSetTest, RemovingTheLastInterestDeletesTheEntry) {
  EXPECT_EQ(set_->Remove(pair_[1], POLL_READABLE), NET_ERR_NOT_FOUND);
  ASSERT_EQ(set_->Add(pair_[0], POLL_WRITABLE), NET_OK);
  EXPECT_EQ(set_->Remove(pair_[0], POLL_WRITABLE), NET_OK);
  // The call before cleared the only bit and the entry with it, so the same call now finds
  // nothing.
  EXPECT_EQ(set_->Remove(pair_[0], POLL_WRITABLE), NET_ERR_NOT_FOUND);
  // Clearing no bits succeeds even for a descriptor without an entry.
  EXPECT_EQ(set_->Remove(pair_[0], 0), NET_OK);
}

TEST_F(PollSocketPollSetTest, WatchesDescriptorsNumberedFarAboveAThousand) {
  // Where a process that already holds two thousand files gets its sockets.
  testing::HeldDescriptors held(2100);
  if (!held.Ok()) GTEST_SKIP() << "the limit on open files leaves no room above 2100";
  // dup takes the lowest free number, so with the lower ones held the copy lands at 2100 or above.
  // It refers to the same socket, so bytes written to pair_[1] reach it.
  const int high = ::dup(pair_[0]);
  ASSERT_GE(high, 2100);
  ASSERT_EQ(set_->Add(high, POLL_READABLE | POLL_WRITABLE), NET_OK);
  ASSERT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);
  ASSERT_EQ(count_, 1u);
  EXPECT_EQ(events_[0].descriptor, static_cast<uint32_t>(high));
  EXPECT_EQ(events_[0].bits, static_cast<uint32_t>(POLL_WRITABLE));
  ASSERT_EQ(::write(pair_[1], "x", 1), 1);
  ASSERT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);
  ASSERT_EQ(count_, 1u);
  EXPECT_EQ(events_[0].bits, static_cast<uint32_t>(POLL_READABLE | POLL_WRITABLE));
  // Removed before the close, so that the set does not keep a number that no longer names this
  // socket.
  EXPECT_EQ(set_->Remove(high, POLL_READABLE | POLL_WRITABLE), NET_OK);
  ::close(high);
}

TEST_F(PollSocketPollSetTest, RefusesANegativeDescriptorAndTakesNoInterestAsNothing) {
  EXPECT_EQ(set_->Add(-1, POLL_READABLE), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(set_->Add(pair_[0], 0), NET_OK);
  // Not found proves that the Add without bits made no entry.
  EXPECT_EQ(set_->Remove(pair_[0], POLL_READABLE), NET_ERR_NOT_FOUND);
}

TEST_F(PollSocketPollSetTest, ZeroTimeoutReturnsAtOnce) {
  ASSERT_EQ(set_->Add(pair_[0], POLL_READABLE), NET_OK);
  EXPECT_EQ(set_->Wait(&events_, &count_, 0), NET_OK);
  EXPECT_EQ(count_, 0u);
}

}  // namespace
}  // namespace qhl
