/*
 * Reads n bytes as a big-endian number: 01 02 gives 258.
 */
#pragma once

#include <cstdint>

namespace kavo::patch {

inline uint64_t ReadBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace kavo::patch
