#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Crypt {

struct RC4State {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
};

// Standard key schedule; a key of length 0 is treated as a single zero byte.
void RC4Init(RC4State* state, const void* key, size_t keyLength);
// XORs the buffer in place with the key stream.
void RC4Process(RC4State* state, void* buffer, size_t length);
// Advances the key stream by length bytes without using them.
void RC4Skip(RC4State* state, uint64_t length);

}  // namespace Corvanta::Crypt
