/*
 * Turns repeated penalties into a time until which a host is blocked. Penalize sets that time, and
 * IsBlocked compares against it and clears the state after a quiet period.
 */
#include "qhl_dl2/shared/BackoffState.h"

#include <cmath>
#include <limits>

namespace qhl {

namespace {

// A product of nanoseconds and a factor, truncated, at most `limit` (and never
// beyond what 64 bits hold).
Duration ScaledDuration(Duration value, double factor, double limit) {
  double product = static_cast<double>(value) * factor;
  // Negated so that a NaN product also becomes the limit.
  if (!(product < limit)) product = limit;
  if (product < 0) product = 0;
  // As a double the maximum rounds up to 2^63, which Duration cannot hold, so equality must be
  // caught before the cast.
  if (product >= static_cast<double>(std::numeric_limits<Duration>::max())) return std::numeric_limits<Duration>::max();
  return static_cast<Duration>(product);
}

}  // namespace

void BackoffState::Penalize(const BackoffParameters& parameters, TimePoint now, double multiplier) {
  double factor = 1.0;
  if (count != 0 && now - last < parameters.reset) {
    // Uses the count before this penalty: with the defaults, successive delays are 5, 10, 20, 40,
    // 80 and then 120 seconds.
    factor = std::ldexp(1.0, static_cast<int>(count < 1024 ? count : 1024));
    ++count;
  } else {
    count = 1;
  }
  Duration delay = ScaledDuration(parameters.base, factor, static_cast<double>(parameters.maximum));
  last = now;
  Duration blocked = ScaledDuration(delay, multiplier, static_cast<double>(std::numeric_limits<Duration>::max()));
  // Compares with the room left above `now`, since adding first could overflow.
  until = blocked > std::numeric_limits<Duration>::max() - now ? std::numeric_limits<Duration>::max() : now + blocked;
}

bool BackoffState::IsBlocked(const BackoffParameters& parameters, TimePoint now) {
  if (count != 0 && now - last >= parameters.reset) {
    count = 0;
    last = until = now;
    return false;
  }
  return now < until;
}

}  // namespace qhl
