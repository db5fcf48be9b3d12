#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "src/Agent/PolicyClock.h"

namespace Agent::testing {

// A policy clock that moves only when the test advances it. Waits end when
// signalled or when the test has advanced past their end; every wait the
// thread asks for is recorded.
class FakePolicyClock : public PolicyClock {
 public:
  uint64_t NowUs() override;
  void Signal() override;
  bool Wait(uint32_t milliseconds) override;

  void Advance(uint64_t milliseconds);
  // Blocks until the thread sleeps with nothing to wake it: in a wait that
  // ends after now (or never) with no signal pending. Returns that wait's
  // milliseconds; 0 when it does not happen within a generous bound (a
  // hang guard, not a measure of speed).
  uint32_t AwaitIdle();
  // Blocks until the thread has asked for a wait of that many milliseconds
  // since the last AwaitIdle or AwaitWaitOf; false on the hang guard.
  bool AwaitWaitOf(uint32_t milliseconds);
  std::vector<uint32_t> Waits();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nowUs_ = 1000000000;  // far from zero, as a real tick is
  bool pending_ = false;
  bool sleeping_ = false;
  uint64_t sleepEndUs_ = 0;
  bool sleepForever_ = false;
  size_t seen_ = 0;  // waits looked at by the test
  std::vector<uint32_t> waits_;
};

}  // namespace Agent::testing
