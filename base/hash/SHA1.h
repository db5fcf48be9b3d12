#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Hash {

struct SHA1Context {
  uint32_t count[2];  // bit count, low word first
  uint32_t state[5];  // H0..H4
  uint8_t buffer[64];
};

void SHA1Init(SHA1Context* context);
void SHA1Update(SHA1Context* context, const void* data, size_t length);
// Adds the text without its terminator; nothing for null.
void SHA1UpdateString(SHA1Context* context, const char* text);
// Writes H0..H4, each big-endian.
void SHA1Final(SHA1Context* context, uint8_t digest[20]);

void SHA1(uint8_t digest[20], const void* data, size_t length);
// Digest of the text without its terminator; a null text is the empty text.
void SHA1String(uint8_t digest[20], const char* text);

}  // namespace Corvanta::Hash
