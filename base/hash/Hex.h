#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Hash {

// Writes the 16 digest bytes as 32 upper-case hex digits and a terminator;
// false, writing nothing, when the size is 32 or less.
bool DigestToHex(const uint8_t digest[16], char* buffer, size_t size);
// The digit of the low four bits, upper or lower case: the one hex alphabet of the program.
inline char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 15]; }
inline char HexDigitLower(unsigned value) { return "0123456789abcdef"[value & 15]; }
// 0..15 for 0-9, A-F and a-f; 0 for anything else.
unsigned HexValue(char character);

}  // namespace Corvanta::Hash
