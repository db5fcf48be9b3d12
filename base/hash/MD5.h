#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Corvanta::Hash {

using MD5Digest = std::array<uint8_t, 16>;

struct MD5Context {
  uint32_t count[2];  // bit count, low word first
  uint32_t state[4];  // A, B, C, D
  uint8_t buffer[64];
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t length);
// Adds the text without its terminator; nothing for null.
void MD5UpdateString(MD5Context* context, const char* text);
void MD5Final(MD5Context* context, uint8_t digest[16]);

void MD5(uint8_t digest[16], const void* data, size_t length);
MD5Digest MD5(const void* data, size_t length);
// Digest of the text without its terminator; a null text is the empty text.
void MD5String(uint8_t digest[16], const char* text);
MD5Digest MD5String(const char* text);

}  // namespace Corvanta::Hash
