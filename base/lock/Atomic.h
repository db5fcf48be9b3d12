#pragma once

#include <atomic>
#include <cstdint>

namespace Corvanta::Atomic {

// Adds 1 and returns the new value; the add-reference of counted objects.
inline int32_t Increment(std::atomic<int32_t>& counter) { return counter.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace Corvanta::Atomic

namespace Corvanta::Lock {

// Subtracts 1 and returns the new value. Acquire-release, so that the thread
// that sees 0 also sees every write made before the other decrements.
inline int32_t AtomicDecrement(std::atomic<int32_t>& counter) {
  return counter.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

}  // namespace Corvanta::Lock
