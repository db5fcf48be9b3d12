#pragma once

#include <cstddef>
#include <cstdint>

namespace crv {

struct MD5Context {
    uint32_t count_low;   // message length in bits, low word
    uint32_t count_high;  // and high word
    uint32_t a, b, c, d;
    uint8_t block[64];
};

constexpr size_t kMD5DigestSize = 16;

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t length);
void MD5UpdateString(MD5Context* context, const char* text);
void MD5Final(MD5Context* context, uint8_t digest[kMD5DigestSize]);

void MD5(uint8_t digest[kMD5DigestSize], const void* data, size_t length);
void MD5(uint8_t digest[kMD5DigestSize], const char* text);

}  // namespace crv
