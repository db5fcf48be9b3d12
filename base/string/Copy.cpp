/*
 * Copies and appends C strings within a given capacity by measuring the source first, so that the
 * terminator has room.
 */
#include "base/string/Copy.h"

#include <cstdlib>
#include <cstring>

namespace Corvanta::String {

size_t Copy(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return 0;
  if (!source) {
    destination[0] = '\0';
    return 0;
  }
  // For "hello" and size 4, n is 3 and "hel" is stored; no source byte past size - 1 is read.
  size_t n = strnlen(source, size - 1);
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return n;
}

size_t CopyInto(char* destination, size_t size, const char* source) { return Copy(destination, source, size); }

size_t Append(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return size;
  size_t used = strnlen(destination, size);
  if (used == size) return size;
  if (!source) return used;
  // With "abc" in a buffer of 5, two bytes remain, so one character is added and 4 returned.
  return used + Copy(destination + used, source, size - used);
}

char* Duplicate(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

}  // namespace Corvanta::String
