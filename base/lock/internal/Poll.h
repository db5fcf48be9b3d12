#pragma once

#include <unistd.h>

#include <cstdint>

#include "base/time/Time.h"

namespace Corvanta::Lock::internal {

// The timed waits of this library poll a non-blocking attempt every 1 ms
// against the 32-bit millisecond tick (differences modulo 2^32, so a wrap of
// the tick during the wait is harmless). 0 ms means exactly one attempt.
template <typename Attempt>
bool PollFor(uint32_t milliseconds, Attempt attempt) {
  if (milliseconds == 0) {
    return attempt();
  }
  const uint32_t start = Corvanta::Time::GetTickMs();
  for (;;) {
    if (attempt()) {
      return true;
    }
    if (static_cast<uint32_t>(Corvanta::Time::GetTickMs() - start) >= milliseconds) {
      return false;
    }
    usleep(1000);
  }
}

}  // namespace Corvanta::Lock::internal
