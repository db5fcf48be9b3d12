#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Hash::internal {

// Block transforms of SHA-1: each runs `blocks` 64-byte blocks from p into state (H0..H4).
// SHA1Update picks the processor's SHA instructions when it has them, the portable code otherwise;
// both are exposed so that tests can hold one against the other.
void SHA1TransformPortable(uint32_t state[5], const uint8_t* p, size_t blocks);

// Only to be called where SHA1ShaInstructionsAvailable() is true.
void SHA1TransformShaInstructions(uint32_t state[5], const uint8_t* p, size_t blocks);
bool SHA1ShaInstructionsAvailable();

}  // namespace Corvanta::Hash::internal
