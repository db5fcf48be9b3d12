#pragma once
// qhl::ThroughputMeter: (bytes, interval) samples to a rate in bytes per
// second: the plain average of the first 2 s, then an exponential average with
// a 5 s half-life in which a sample weighs by its length. Not locked; the
// owner serialises access.

#include <cstdint>

#include "qhl_dl2/shared/Clock.h"

namespace qhl {

struct ThroughputMeter {
  static constexpr Duration kWarmUp = 2 * kNanosecondsPerSecond;
  static constexpr double kHalfLifeSeconds = 5.0;
  // Samples this short after the warm-up only count their interval.
  static constexpr int64_t kMinSampleMicroseconds = 49;

  uint64_t bytes = 0;
  Duration elapsed = 0;
  double rate = 0.0;
  TimePoint sampleTime = 0;

  void Add(uint64_t sampleBytes, const Duration& interval, const TimePoint& now);
  // Back to a new meter whose last sample is `now`.
  void Reset(TimePoint now) { *this = ThroughputMeter{0, 0, 0.0, now}; }
};

}  // namespace qhl
