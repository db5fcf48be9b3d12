/*
 * Turns hex digits into values and 16-byte digests into hex text.
 */
#include "base/hash/Hex.h"

namespace Corvanta::Hash {

unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return 0;
}

bool DigestToHex(const uint8_t digest[16], char* buffer, size_t size) {
  if (!digest || !buffer || size <= 32) return false;
  for (int i = 0; i < 16; ++i) {
    // Byte i fills places 2i and 2i + 1, high half first: 0x4f becomes '4', 'F'.
    buffer[2 * i] = HexDigit(digest[i] >> 4);
    buffer[2 * i + 1] = HexDigit(digest[i]);
  }
  buffer[32] = '\0';
  return true;
}

}  // namespace Corvanta::Hash
