#pragma once

#include <cstdint>

#include "base/file/Layer.h"

namespace Corvanta::File {

// A layer that slows reads down to a fixed rate, for trying out slow media.
// Everything but reads passes straight down.
const OperationTable* ThrottleLayerTable();

constexpr int64_t kThrottleBytesPerSecond = 56888;

// The process-wide read debt in nanoseconds (exposed for tests).
int64_t GetThrottleDebt();
void ResetThrottleDebt();

}  // namespace Corvanta::File
