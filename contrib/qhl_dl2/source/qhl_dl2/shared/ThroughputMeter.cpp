/*
 * Folds each sample into a running rate; the time measured before the sample picks the formula, so
 * one long first sample still gets the plain average.
 */
#include "qhl_dl2/shared/ThroughputMeter.h"

#include <cmath>

namespace qhl {

void ThroughputMeter::Add(uint64_t sampleBytes, const Duration& interval, const TimePoint& now) {
  bytes += sampleBytes;
  if (elapsed < kWarmUp) {
    elapsed += interval;
    rate = 0.0;
    int64_t milliseconds = elapsed / kNanosecondsPerMillisecond;
    if (milliseconds >= 1) rate = static_cast<double>(bytes / static_cast<uint64_t>(milliseconds)) * 1000.0;
  } else if (interval / 1000 > kMinSampleMicroseconds) {
    double seconds = static_cast<double>(interval / 1000) / 1000000.0;
    // A 5 s sample gives w = 0.5, weighing old and new equally.
    double w = 1.0 / std::pow(2.0, seconds / kHalfLifeSeconds);
    rate = (static_cast<double>(sampleBytes) / seconds) * (1.0 - w) + w * rate;
    elapsed += interval;
  } else {
    elapsed += interval;
  }
  sampleTime = now;
}

}  // namespace qhl
