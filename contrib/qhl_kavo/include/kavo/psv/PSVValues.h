/*
 * Maps a table field's C++ type to its column rules at compile time, through one specialization
 * per supported type. kType and kSize give the column a type stands for, while Accepts decides
 * which columns of a header it can be read from, and that choice is often wider. Parse takes the
 * column as well as the text, because one value type may come from columns of different types.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/Key.h"
#include "kavo/psv/PSVHeader.h"

// How each value type of a table field is declared, accepted, parsed and
// written. Parse functions get a non-empty cell; Format functions return the
// length the cell needs and write it only when it fits.
namespace kavo::internal::psv {

// Declared without a body, so using a type that has no specialization below fails to compile.
template <typename Value>
struct Traits;

template <>
struct Traits<std::string> {
  static constexpr uint32_t kType = PSV_STRING, kSize = 0;
  static bool Accepts(const PSVColumn& c) { return c.type == PSV_STRING; }
  static bool Parse(const char* text, size_t length, const PSVColumn&, std::string* v);
  // With capacity 0 the call only measures, so a non-empty value leaves the buffer untouched.
  static size_t Format(const std::string& v, char* buffer, size_t capacity);
};

template <>
struct Traits<bool> {
  static constexpr uint32_t kType = PSV_DEC, kSize = 1;
  static bool Accepts(const PSVColumn& c) { return c.type == PSV_DEC || c.type == PSV_STRING; }
  static bool Parse(const char* text, size_t length, const PSVColumn& c, bool* v);
  static size_t Format(bool v, char* buffer, size_t capacity);
};

template <>
struct Traits<Key> {
  static constexpr uint32_t kType = PSV_HEX, kSize = 16;
  // Narrower keys than kSize are accepted, but a HEX column of size 0 is refused.
  static bool Accepts(const PSVColumn& c) { return c.type == PSV_HEX && c.size >= 1 && c.size <= Key::kMaxSize; }
  static bool Parse(const char* text, size_t length, const PSVColumn& c, Key* v);
  static size_t Format(const Key& v, char* buffer, size_t capacity);
};

template <>
struct Traits<uint32_t> {
  static constexpr uint32_t kType = PSV_DEC, kSize = 4;
  // Only HEX widths are checked: HEX of size 8 is refused here yet accepted for uint64_t, while
  // DEC passes at any size.
  static bool Accepts(const PSVColumn& c) { return c.type == PSV_DEC || (c.type == PSV_HEX && c.size <= 4); }
  static bool Parse(const char* text, size_t length, const PSVColumn& c, uint32_t* v);
  static size_t Format(uint32_t v, char* buffer, size_t capacity);
};

template <>
struct Traits<uint64_t> {
  static constexpr uint32_t kType = PSV_DEC, kSize = 8;
  static bool Accepts(const PSVColumn& c) { return c.type == PSV_DEC || (c.type == PSV_HEX && c.size <= 8); }
  static bool Parse(const char* text, size_t length, const PSVColumn& c, uint64_t* v);
  static size_t Format(uint64_t v, char* buffer, size_t capacity);
};

template <>
struct Traits<std::vector<std::string>> {
  static constexpr uint32_t kType = PSV_STRING, kSize = 0;
  // The same rule as for a plain string, so the header alone cannot tell a list from a single
  // string.
  static bool Accepts(const PSVColumn& c) { return c.type == PSV_STRING; }
  static bool Parse(const char* text, size_t length, const PSVColumn&, std::vector<std::string>* v);
  static size_t Format(const std::vector<std::string>& v, char* buffer, size_t capacity);
};

}  // namespace kavo::internal::psv
