#pragma once

// Number formatting and parsing without the C library's printf: the log
// records format on the caller's stack and must not allocate. Formatted
// digits are never terminated; the return value is their count.

#include <cstddef>
#include <cstdint>

namespace crv {

// Unbounded forms: the buffer must hold 20 decimal, 16 hex or 22 octal digits.
int FormatDecimal(uint64_t value, char* buffer);
int FormatHex(uint64_t value, char* buffer);
int FormatOctal(uint64_t value, char* buffer);

// Bounded forms: 0 when size is 0 or the digits do not fit.
int FormatDecimal64(uint64_t value, char* buffer, size_t size);
int FormatHex(uint64_t value, char* buffer, size_t size);
int FormatOctal(uint64_t value, char* buffer, size_t size);

// Reads leading decimal digits (wrapping modulo 2^64); returns the characters
// read, 0 (and a value of 0) when the text does not start with a digit.
int ParseDecimal(uint64_t* out, const char* text);
int ParseDecimal64(uint64_t* out, const char* text, size_t length);

// strtod over a C string, or over a counted text of which at most 127
// characters are read; returns the characters consumed.
int ParseDouble(double* out, const char* text);
int ParseDouble(double* out, const char* text, size_t length);

}  // namespace crv
