#pragma once

#include <cstdint>

namespace Corvanta::Thread::internal {

// The system sleep takes microseconds in 32 bits, so long sleeps go in pieces.
constexpr uint32_t kMaxSleepPieceMs = 4000000;

template <typename SleepMs>
void ForEachSleepPiece(uint32_t milliseconds, SleepMs sleepMs) {
  while (milliseconds > 0) {
    const uint32_t piece = milliseconds < kMaxSleepPieceMs ? milliseconds : kMaxSleepPieceMs;
    sleepMs(piece);
    milliseconds -= piece;
  }
}

}  // namespace Corvanta::Thread::internal
