#pragma once

#include <cstdint>

// The clock state behind Corvanta::Time, exposed for tests.
namespace Corvanta::TimeInternal {

struct ClockState {
  uint64_t initialTicks = 0;
  int64_t wallBaseNs = 0;  // Corvanta::Time value at initialTicks
  double nsPerTick = 0;
  double usPerTick = 0;
  double msPerTick = 0;
  double secondsPerTick = 0;
  uint64_t ticksPerSecond = 0;
};

// Initialises on first use (once, also under concurrent first use).
const ClockState& State();
// How many times the state was built; stays 1.
int InitializationCount();

uint32_t TicksToMs(const ClockState& state, uint64_t ticks);

// Local minus UTC at the given Unix second, in seconds.
int64_t LocalOffsetSecondsAt(int64_t unixSeconds);

}  // namespace Corvanta::TimeInternal
