#pragma once

#include <cstddef>
#include <cstdint>

namespace crv {

// Two lower-case digits per byte, no terminator; returns 2 * count.
size_t BytesToHex(const uint8_t* bytes, size_t count, char* out);

// True for an even length of hex digits of either case (also for length 0).
bool IsHexString(const char* text, size_t length);

// Pairs of hex digits to bytes; the byte count, or 0 for an odd length or a
// non-hex digit (bytes before it may already be written).
size_t HexToBytes(const char* text, size_t length, uint8_t* out);

}  // namespace crv
