#pragma once
// Durations and time points of the download stack: signed 64-bit nanoseconds of
// the steady clock.

#include <chrono>
#include <cstdint>

namespace qhl {

using Duration = int64_t;
using TimePoint = int64_t;

constexpr Duration kNanosecondsPerMillisecond = 1000000;
constexpr Duration kNanosecondsPerSecond = 1000000000;

inline TimePoint SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace qhl
