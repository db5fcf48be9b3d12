/*
 * Implements the policy clock with the monotonic tick and one event.
 */
#include "src/Agent/PolicyClock.h"

#include "base/time/Time.h"

namespace Agent {

SystemPolicyClock::SystemPolicyClock() { event_.Create(); }

uint64_t SystemPolicyClock::NowUs() { return Corvanta::Time::GetTickUs(); }

void SystemPolicyClock::Signal() { event_.Signal(); }

bool SystemPolicyClock::Wait(uint32_t milliseconds) {
  // kForever is a marker, so it takes the untimed wait.
  if (milliseconds == kForever) return event_.Wait();
  return event_.TimedWait(milliseconds);
}

}  // namespace Agent
