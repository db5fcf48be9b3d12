#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo::test {

// Bytes that look random and differ per seed, so content from the wrong
// object or the wrong offset shows; the same seed gives the same bytes.
inline std::string SeededBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace kavo::test
