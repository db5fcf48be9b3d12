#pragma once
// Per-host back-off: each penalty blocks the host for a delay that doubles
// with every further penalty (capped, then scaled by the error's multiplier);
// the count is forgotten after a quiet period. Not locked.

#include <cstdint>

#include "qhl_dl2/shared/Clock.h"

namespace qhl {

struct BackoffParameters {
  Duration base = 5 * kNanosecondsPerSecond;       // delay of the first penalty
  Duration maximum = 120 * kNanosecondsPerSecond;  // largest delay before the multiplier
  Duration reset = 900 * kNanosecondsPerSecond;    // quiet period that restarts the doubling
};

struct BackoffState {
  TimePoint until = 0;  // blocked before this time
  uint32_t count = 0;   // consecutive penalties
  TimePoint last = 0;   // time of the last penalty

  void Penalize(const BackoffParameters& parameters, TimePoint now, double multiplier);
  // May forget old penalties.
  bool IsBlocked(const BackoffParameters& parameters, TimePoint now);
};

}  // namespace qhl
