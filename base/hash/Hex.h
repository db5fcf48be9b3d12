#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Hash {

// Writes the 16 digest bytes as 32 upper-case hex digits and a terminator;
// false, writing nothing, when the size is 32 or less.
bool DigestToHex(const uint8_t digest[16], char* buffer, size_t size);
// Upper-case digit of the low four bits.
char HexDigit(unsigned value);
// 0..15 for 0-9, A-F and a-f; 0 for anything else.
unsigned HexValue(char character);

}  // namespace Corvanta::Hash
