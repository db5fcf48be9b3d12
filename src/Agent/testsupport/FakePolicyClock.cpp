/*
 * Simulates the policy thread's clock, so tests decide when time passes. One mutex guards the
 * state, and one condition variable serves both directions: Signal and Advance wake the policy
 * thread, and Wait wakes a test blocked in AwaitIdle or AwaitWaitOf.
 */
#include "src/Agent/testsupport/FakePolicyClock.h"

#include <chrono>

namespace Agent::testing {

uint64_t FakePolicyClock::NowUs() {
  std::lock_guard<std::mutex> hold(mutex_);
  return nowUs_;
}

void FakePolicyClock::Signal() {
  std::lock_guard<std::mutex> hold(mutex_);
  pending_ = true;
  changed_.notify_all();
}

bool FakePolicyClock::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(mutex_);
  waits_.push_back(milliseconds);
  const bool forever = milliseconds == kForever;
  // Widened before multiplying, since the microseconds may not fit 32 bits. From 1000000000, a
  // wait of 50 ends at 1000050000.
  const uint64_t end = nowUs_ + static_cast<uint64_t>(milliseconds) * 1000;
  sleeping_ = true;
  sleepEndUs_ = end;
  sleepForever_ = forever;
  changed_.notify_all();
  changed_.wait(hold, [&] { return pending_ || (!forever && nowUs_ >= end); });
  sleeping_ = false;
  const bool signalled = pending_;
  // Signals do not add up: several before or during a wait end just that one.
  pending_ = false;
  return signalled;
}

void FakePolicyClock::Advance(uint64_t milliseconds) {
  std::lock_guard<std::mutex> hold(mutex_);
  nowUs_ += milliseconds * 1000;
  changed_.notify_all();
}

uint32_t FakePolicyClock::AwaitIdle() {
  std::unique_lock<std::mutex> hold(mutex_);
  const bool idle = changed_.wait_for(hold, std::chrono::seconds(30), [&] {
    // sleeping_ stays true until the woken thread runs again, so a pending signal or a passed end
    // must be ruled out too.
    return sleeping_ && !pending_ && (sleepForever_ || sleepEndUs_ > nowUs_);
  });
  seen_ = waits_.size();
  return idle ? waits_.back() : 0;
}

bool FakePolicyClock::AwaitWaitOf(uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(mutex_);
  size_t from = seen_;
  // from keeps its place between wake-ups, so each recorded wait is examined once.
  const bool found = changed_.wait_for(hold, std::chrono::seconds(30), [&] {
    for (; from < waits_.size(); ++from)
      if (waits_[from] == milliseconds) return true;
    return false;
  });
  seen_ = waits_.size();
  return found;
}

std::vector<uint32_t> FakePolicyClock::Waits() {
  std::lock_guard<std::mutex> hold(mutex_);
  return waits_;
}

}  // namespace Agent::testing
