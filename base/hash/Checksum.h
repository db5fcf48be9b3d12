#pragma once

#include <cstddef>
#include <cstdint>

// Adler-32 and CRC-32 entry points over zlib. Seeds: 1 starts an Adler-32, 0 a CRC-32.
namespace Corvanta::Hash {

uint32_t Adler32(const void* data, size_t length, uint32_t seed);
// The Adler-32 of two pieces joined, from the two checksums and the second's length.
uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength);
uint32_t Crc32(const void* data, size_t length, uint32_t seed);

}  // namespace Corvanta::Hash
