#pragma once

#include <cstddef>

#include "base/time/Time.h"

namespace qhav::log::internal {

constexpr size_t kTimestampSize = 27;

// The timestamp text of the given time into a kTimestampSize buffer.
void FormatTimestampAt(Corvanta::Time time, char* out);

// Frees the calling thread's timestamp and thread-id buffers and its
// ThreadState; they are made again on next use.
void FreeThreadBuffers();

}  // namespace qhav::log::internal
