#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/compression/SComp.h"

namespace archive_testing {

// Runs one fuzz input through the front end as a block of the given method:
// two bytes give the expected length, a bit of the third picks the second
// method, the rest is the payload. Output past the expected length is a bug.
inline int FuzzDecompress(const uint8_t* data, size_t size, uint8_t method, uint8_t otherMethod) {
  if (size < 3) return 0;
  const uint32_t expected = data[0] | (uint32_t{data[1]} << 8);
  std::vector<uint8_t> block;
  block.push_back((data[2] & 1) ? otherMethod : method);
  block.insert(block.end(), data + 3, data + size);
  std::vector<uint8_t> out(expected + 64, 0xA5);
  uint32_t length = expected;
  if (System_SComp::Decompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size())) &&
      length > expected)
    __builtin_trap();
  for (size_t i = expected; i < out.size(); ++i)
    if (out[i] != 0xA5) __builtin_trap();
  return 0;
}

}  // namespace archive_testing
