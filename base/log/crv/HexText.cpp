/*
 * Converts between bytes and hex text using explicit lengths, so neither direction needs a
 * terminator.
 */
#include "base/log/crv/HexText.h"

#include "base/hash/Hex.h"

namespace crv {

namespace {

// Callers test for the -1 with < 0; 'b' gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t BytesToHex(const uint8_t* bytes, size_t count, char* out) {
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = Corvanta::Hash::HexDigitLower(bytes[i] >> 4);
    // The high four bits are still set here, so this relies on HexDigitLower using just the low
    // four.
    out[2 * i + 1] = Corvanta::Hash::HexDigitLower(bytes[i]);
  }
  return 2 * count;
}

bool IsHexString(const char* text, size_t length) {
  if (length % 2 != 0) return false;
  for (size_t i = 0; i < length; ++i) {
    if (HexValue(text[i]) < 0) return false;
  }
  return true;
}

size_t HexToBytes(const char* text, size_t length, uint8_t* out) {
  if (length % 2 != 0) return 0;
  for (size_t i = 0; i < length; i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return 0;
    // "1b" gives 1 << 4 | 11 = 0x1b.
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return length / 2;
}

}  // namespace crv
