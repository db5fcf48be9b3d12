#pragma once

#include <cstdint>

namespace Corvanta::System {

// The number of processors to size worker caches by: the physical count, or
// the logical count where the physical one reads 0. The first nonzero answer
// is kept for the life of the process.
uint32_t GetProcessorCount();

namespace internal {
// The rule above over two sources, without the cache.
uint32_t ReadProcessorCount(uint32_t (*physical)(), uint32_t (*logical)());
}  // namespace internal

}  // namespace Corvanta::System
