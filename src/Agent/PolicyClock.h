#pragma once

#include <cstdint>

#include "base/lock/Event.h"

namespace Agent {

// The policy thread's time and its wake-up event. The system form reads the
// monotonic tick and waits on an event; tests put a clock of their own in.
class PolicyClock {
 public:
  static constexpr uint32_t kForever = 0xFFFFFFFFu;

  virtual ~PolicyClock() = default;
  // Microseconds of a monotonic clock.
  virtual uint64_t NowUs() = 0;
  // Makes one wake-up pending.
  virtual void Signal() = 0;
  // Until a wake-up is pending (consuming it) or the time has passed;
  // 0 only tests, kForever waits for a wake-up.
  virtual bool Wait(uint32_t milliseconds) = 0;
};

class SystemPolicyClock : public PolicyClock {
 public:
  SystemPolicyClock();
  uint64_t NowUs() override;
  void Signal() override;
  bool Wait(uint32_t milliseconds) override;

 private:
  Corvanta::Event event_;
};

}  // namespace Agent
