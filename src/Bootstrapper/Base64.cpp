/*
 * Converts between bytes and Base64 text, three bytes to four characters. Both functions check
 * pointers and capacity first and set the count on success. Decoding is strict: it refuses foreign
 * characters, lengths that are no multiple of four, and padding before the last group.
 */
#include "src/Bootstrapper/Base64.h"

#include <cstdint>
#include <vector>

namespace Bootstrapper {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. "=" gives -1 as well, so padding in the first two places of a group is
// refused.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool Base64Encode(char* out, size_t* count, const unsigned char* data, size_t length) {
  if (!out || !count || (!data && length)) return false;
  // Rounded up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  const size_t needed = (length + 2) / 3 * 4;
  if (*count < needed) return false;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    // Missing bytes count as zero bits. The single byte "M" (77) gives the indexes 19 and 16,
    // written as "TQ==".
    const uint32_t group = (data[i] << 16) | (left > 1 ? data[i + 1] << 8 : 0) | (left > 2 ? data[i + 2] : 0);
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 63] : '=';
  }
  *count = o;
  return true;
}

bool Base64Decode(unsigned char* out, size_t* count, const char* text, size_t length) {
  if (!out || !count || (!text && length) || length % 4 != 0) return false;
  // Padding is not deducted: "TQ==" needs room for 3 bytes although it yields 1.
  if (*count < length * 3 / 4) return false;
  // Decoded into a scratch buffer first so that a bad group writes nothing.
  std::vector<unsigned char> bytes;
  bytes.reserve(length * 3 / 4);
  for (size_t i = 0; i < length; i += 4) {
    const int a = Value(text[i]), b = Value(text[i + 1]);
    if (a < 0 || b < 0) return false;
    const bool last = i + 4 == length;
    if (text[i + 2] == '=') {
      if (text[i + 3] != '=' || !last) return false;
      // Six bits of a and the top two of b: for "TQ==", 19 << 2 | 16 >> 4 = 77.
      bytes.push_back(static_cast<unsigned char>((a << 2) | (b >> 4)));
      break;
    }
    const int c = Value(text[i + 2]);
    if (c < 0) return false;
    if (text[i + 3] == '=') {
      if (!last) return false;
      bytes.push_back(static_cast<unsigned char>((a << 2) | (b >> 4)));
      bytes.push_back(static_cast<unsigned char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    const int d = Value(text[i + 3]);
    if (d < 0) return false;
    bytes.push_back(static_cast<unsigned char>((a << 2) | (b >> 4)));
    bytes.push_back(static_cast<unsigned char>(((b & 15) << 4) | (c >> 2)));
    bytes.push_back(static_cast<unsigned char>(((c & 3) << 6) | d));
  }
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i];
  *count = bytes.size();
  return true;
}

}  // namespace Bootstrapper
