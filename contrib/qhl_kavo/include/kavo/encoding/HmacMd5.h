#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo {

// HMAC with MD5 as the hash.
void HmacMd5(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[16]);

}  // namespace kavo
