/*
 * Converts single table cells between text and field values, with one Traits specialisation for
 * each field type. Parse gets a slice of text and its column, whose type and size may decide what
 * is accepted, and returns false for a bad cell. Format returns the length the text needs and
 * fills the buffer only if there is one and it is large enough, so a caller can measure with null
 * and then call again.
 */
#include "kavo/psv/PSVValues.h"

#include "kavo/BoolWords.h"

#include <cstring>

namespace kavo::internal::psv {
namespace {

// A fixed set, so the result does not depend on the locale and negative char values are simply not
// blank.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An even run of at most 2 x size hex digits, read as a big-endian number.
bool ParseHexNumber(const char* text, size_t length, uint32_t size, uint64_t* out) {
  // An empty cell passes and yields 0.
  if (length % 2 != 0 || length > 2 * size) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits: "00ff" goes 0, 0, 15, 255.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// A HEX cell, or decimal digits: below 2^32 when bounded, else modulo 2^64 as
// the format reads 64-bit cells.
bool ParseUnsigned(const char* text, size_t length, const PSVColumn& c, bool bounded, uint64_t* out) {
  if (c.type == PSV_HEX) return ParseHexNumber(text, length, c.size, out);
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing after each digit keeps the value far from wrapping, so a long run of digits cannot
    // slip back under the limit. 4294967296 is refused at its last digit.
    if (bounded && value >= (uint64_t(1) << 32)) return false;
  }
  *out = value;
  return true;
}

// Adds no terminator and returns the full length even when nothing was copied; the caller must
// compare it with capacity to know which happened.
size_t Put(const char* text, size_t length, char* buffer, size_t capacity) {
  if (buffer && length <= capacity) std::memcpy(buffer, text, length);
  return length;
}

size_t FormatDecimal(uint64_t v, char* buffer, size_t capacity) {
  // The largest 64-bit value has 20 digits, so 24 is enough.
  char digits[24];
  size_t n = 0;
  // The body runs at least once so that 0 becomes "0" and not an empty text. Digits come out
  // lowest first and are reversed below.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  char text[24];
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  return Put(text, n, buffer, capacity);
}

}  // namespace

bool Traits<std::string>::Parse(const char* text, size_t length, const PSVColumn&, std::string* v) {
  v->assign(text, length);
  return true;
}

size_t Traits<std::string>::Format(const std::string& v, char* buffer, size_t capacity) {
  return Put(v.data(), v.size(), buffer, capacity);
}

bool Traits<bool>::Parse(const char* text, size_t length, const PSVColumn& c, bool* v) {
  // This is the form Format writes; columns of other types go on to the word lists.
  if (c.type == PSV_DEC) {
    if (length != 1 || (text[0] != '0' && text[0] != '1')) return false;
    *v = text[0] == '1';
    return true;
  }
  if (IsTrueWord(text, length)) {
    *v = true;
    return true;
  }
  if (IsFalseWord(text, length)) {
    *v = false;
    return true;
  }
  // An unknown word is an error and does not count as false.
  return false;
}

size_t Traits<bool>::Format(bool v, char* buffer, size_t capacity) { return Put(v ? "1" : "0", 1, buffer, capacity); }

bool Traits<Key>::Parse(const char* text, size_t length, const PSVColumn& c, Key* v) {
  // The column size is an upper limit, so 16 digits in a 16-byte column give an 8-byte key. The
  // last test keeps the digits within what a Key can hold, whatever size the column claims.
  if (length % 2 != 0 || length > 2 * static_cast<size_t>(c.size) || length > Key::kMaxHexDigits) return false;
  // Parsing into a local leaves *v untouched when the cell is refused.
  Key key;
  if (Key::ParseHexPrefix(key, text, length) != static_cast<int>(length)) return false;
  key.size = static_cast<uint8_t>(length / 2);
  *v = key;
  return true;
}

size_t Traits<Key>::Format(const Key& v, char* buffer, size_t capacity) {
  char hex[2 * Key::kMaxSize + 2];
  v.ToHex(hex);
  // Passes on only the digits of the bytes in use, two for each, so anything ToHex puts after them
  // stays out of the cell.
  return Put(hex, 2 * v.size, buffer, capacity);
}

bool Traits<uint32_t>::Parse(const char* text, size_t length, const PSVColumn& c, uint32_t* v) {
  uint64_t value = 0;
  if (!ParseUnsigned(text, length, c, true, &value)) return false;
  *v = static_cast<uint32_t>(value);
  return true;
}

size_t Traits<uint32_t>::Format(uint32_t v, char* buffer, size_t capacity) {
  return FormatDecimal(v, buffer, capacity);
}

bool Traits<uint64_t>::Parse(const char* text, size_t length, const PSVColumn& c, uint64_t* v) {
  return ParseUnsigned(text, length, c, false, v);
}

size_t Traits<uint64_t>::Format(uint64_t v, char* buffer, size_t capacity) {
  return FormatDecimal(v, buffer, capacity);
}

bool Traits<std::vector<std::string>>::Parse(const char* text, size_t length, const PSVColumn&,
                                             std::vector<std::string>* v) {
  v->clear();
  size_t i = 0;
  while (i < length) {
    while (i < length && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < length && !IsSpace(text[i])) ++i;
    // After trailing blanks i equals start, and without this test an empty word would be added: "
    // one   two  " gives just "one" and "two".
    if (i > start) v->emplace_back(text + start, i - start);
  }
  return true;
}

size_t Traits<std::vector<std::string>>::Format(const std::vector<std::string>& v, char* buffer, size_t capacity) {
  size_t total = 0;
  // One separator before each word but the first: {"a", "b"} needs 3 characters. The total is
  // known before anything is written, so a buffer that is too small is left untouched.
  for (size_t i = 0; i < v.size(); ++i) total += v[i].size() + (i ? 1 : 0);
  if (!buffer || total > capacity) return total;
  size_t at = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) buffer[at++] = ' ';
    std::memcpy(buffer + at, v[i].data(), v[i].size());
    at += v[i].size();
  }
  return total;
}

}  // namespace kavo::internal::psv
