/*
 * Holds short binary keys and converts them to and from hexadecimal text. Both parsers check the
 * digits and their count before decoding, so the decoder itself checks nothing. The writers build
 * on one encoder that returns the end of its output, which lets them add separators or the
 * terminator there.
 */
#include "kavo/Key.h"

#include <cstdlib>
#include <cstring>

#include "base/hash/Hex.h"

namespace kavo {
namespace {

// Digit values by character, -1 for non-digits: keys are parsed on every
// configuration, table and index line.
constexpr auto kHexValues = [] {
  struct Table {
    int8_t v[256];
  } t{};
  for (int c = 0; c < 256; ++c)
    t.v[c] = c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
  return t;
}();

// The cast matters where char is signed: a byte above 127 would otherwise index in front of the
// table.
inline int HexValue(char c) { return kHexValues.v[static_cast<uint8_t>(c)]; }

// Needs an even number of digits, all checked beforehand; "a5" becomes 10 << 4 | 5 = 0xa5.
void DecodeHex(const char* text, size_t digits, uint8_t* out) {
  for (size_t i = 0; i < digits; i += 2)
    out[i / 2] = static_cast<uint8_t>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
}

char* EncodeHex(const uint8_t* bytes, size_t count, char* out) {
  for (size_t i = 0; i < count; ++i) {
    *out++ = Corvanta::Hash::HexDigitLower(bytes[i] >> 4);
    *out++ = Corvanta::Hash::HexDigitLower(bytes[i]);
  }
  return out;
}

}  // namespace

Key::Key(const void* data, size_t n) {
  if (n > kMaxSize) std::abort();
  Assign(data, n);
}

void Key::Assign(const void* data, size_t n) {
  // Clears the whole array so that no bytes of a longer earlier key remain behind a shorter one.
  std::memset(bytes, 0, sizeof bytes);
  if (n) std::memcpy(bytes, data, n);
  size = static_cast<uint8_t>(n);
}

// The whole string must be hex. Null, empty, odd, over-long or otherwise malformed text all give
// the same empty key, so callers test size.
Key Key::FromHex(const char* text) {
  Key key;
  if (!text) return key;
  size_t n = 0;
  while (n <= kMaxHexDigits && text[n]) {
    if (HexValue(text[n]) < 0) return key;
    ++n;
  }
  if (n == 0 || n > kMaxHexDigits || n % 2) return key;
  DecodeHex(text, n, key.bytes);
  key.size = static_cast<uint8_t>(n / 2);
  return key;
}

// Stops at the first non-digit and returns the number of digits used. On 0 the key is left
// unchanged.
int Key::ParseHexPrefix(Key& key, const char* text, size_t maxLength) {
  if (!text) return 0;
  size_t n = 0;
  // Count one past the limit so that an over-long run is refused, not cut.
  while (n < maxLength && n <= kMaxHexDigits && HexValue(text[n]) >= 0) ++n;
  if (n == 0 || n > kMaxHexDigits || n % 2) return 0;
  DecodeHex(text, n, key.bytes);
  key.size = static_cast<uint8_t>(n / 2);
  return static_cast<int>(n);
}

char* Key::ToHex(char* buffer) const {
  *EncodeHex(bytes, size, buffer) = '\0';
  return buffer;
}

char* Key::ToHexBounded(char* buffer, size_t length) const {
  if (length == 0) return buffer;
  // Reserves the terminator and writes whole bytes only: a length of 8 gives (8 - 1) / 2 = 3
  // bytes, or six digits.
  size_t count = (length - 1) / 2;
  if (count > size) count = size;
  *EncodeHex(bytes, count, buffer) = '\0';
  return buffer;
}

int Key::ToCdnPath(char* buffer, size_t length) const {
  int full = CdnPathLength();
  if (length == 0) return full;
  // Seven is the room for "ab/cd/" and the terminator. The full length is returned in any case, so
  // a caller can detect a cut result.
  if (length < 7) {
    buffer[0] = '\0';
    return full;
  }
  uint8_t first = size > 0 ? bytes[0] : 0;
  uint8_t second = size > 1 ? bytes[1] : 0;
  char* p = EncodeHex(&first, 1, buffer);
  *p++ = '/';
  p = EncodeHex(&second, 1, p);
  *p++ = '/';
  // The hex after the two directories starts again from the first byte, so bytes ab cd ef give
  // "ab/cd/abcdef".
  size_t count = (length - 7) / 2;
  if (count > size) count = size;
  *EncodeHex(bytes, count, p) = '\0';
  return full;
}

std::string Key::ToHexString() const {
  std::string out;
  AppendKeyHex(out, *this);
  return out;
}

bool operator<(const Key& a, const Key& b) {
  size_t n = a.size < b.size ? a.size : b.size;
  int c = n ? std::memcmp(a.bytes, b.bytes, n) : 0;
  // When one key is a prefix of the other, the shorter sorts first: ab comes before ab00.
  return c < 0 || (c == 0 && a.size < b.size);
}

bool operator==(const Key& a, const Key& b) { return a.size == b.size && std::memcmp(a.bytes, b.bytes, a.size) == 0; }

void AppendKeyHex(std::string& out, const Key& key) {
  char hex[2 * Key::kMaxSize + 1];
  out.append(key.ToHex(hex), 2 * key.size);
}

}  // namespace kavo
