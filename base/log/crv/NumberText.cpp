/*
 * Turns unsigned integers into digits in base 8, 10 or 16 and reads integers and doubles back from
 * text. The public formatters share one digit loop, and the bounded ones count the digits first,
 * so that nothing is written unless all of them fit. The parsers return how many characters they
 * used, which lets a caller carry on from there.
 */
#include "base/log/crv/NumberText.h"

#include <cstdlib>
#include <cstring>

namespace crv {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Writes the digits of value in the given base, most significant first.
int FormatBase(uint64_t value, unsigned base, char* buffer) {
  char reversed[64];
  int count = 0;
  // The body runs once even for 0, which therefore gives "0" and not an empty text.
  do {
    reversed[count++] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  for (int i = 0; i < count; ++i) buffer[i] = reversed[count - 1 - i];
  return count;
}

int CountDigits(uint64_t value, unsigned base) {
  int count = 1;
  // 100 in base 10 goes 100, 10, 1 and gives 3; 0 stays at 1, the same count FormatBase writes.
  while (value >= base) {
    value /= base;
    ++count;
  }
  return count;
}

int FormatBaseBounded(uint64_t value, unsigned base, char* buffer, size_t size) {
  if (size == 0 || static_cast<size_t>(CountDigits(value, base)) > size) return 0;
  return FormatBase(value, base, buffer);
}

}  // namespace

int FormatDecimal(uint64_t value, char* buffer) { return FormatBase(value, 10, buffer); }
int FormatHex(uint64_t value, char* buffer) { return FormatBase(value, 16, buffer); }
int FormatOctal(uint64_t value, char* buffer) { return FormatBase(value, 8, buffer); }

int FormatDecimal64(uint64_t value, char* buffer, size_t size) { return FormatBaseBounded(value, 10, buffer, size); }
int FormatHex(uint64_t value, char* buffer, size_t size) { return FormatBaseBounded(value, 16, buffer, size); }
int FormatOctal(uint64_t value, char* buffer, size_t size) { return FormatBaseBounded(value, 8, buffer, size); }

int ParseDecimal(uint64_t* out, const char* text) {
  uint64_t value = 0;
  int count = 0;
  // The terminator is not a digit, so it ends the loop as any other character does.
  while (text[count] >= '0' && text[count] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[count] - '0');
    ++count;
  }
  *out = value;
  return count;
}

int ParseDecimal64(uint64_t* out, const char* text, size_t length) {
  uint64_t value = 0;
  size_t count = 0;
  // The length is tested before the character is read, so the text needs no terminator.
  while (count < length && text[count] >= '0' && text[count] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[count] - '0');
    ++count;
  }
  *out = value;
  return static_cast<int>(count);
}

int ParseDouble(double* out, const char* text) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  // When nothing converts, end equals text and the result is 0. White space that strtod skips
  // before a number is part of the count.
  return static_cast<int>(end - text);
}

int ParseDouble(double* out, const char* text, size_t length) {
  // strtod stops only at a character it cannot use, so the counted text is copied to give it a
  // terminator.
  char copy[128];
  size_t n = length < sizeof(copy) - 1 ? length : sizeof(copy) - 1;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return ParseDouble(out, copy);
}

}  // namespace crv
