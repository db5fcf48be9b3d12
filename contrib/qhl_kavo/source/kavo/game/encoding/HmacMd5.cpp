/*
 * Computes a keyed MD5 digest as RFC 2104 defines it: an inner hash over the padded key and the
 * message, then an outer hash over the padded key and the inner digest.
 */
#include "kavo/encoding/HmacMd5.h"

#include <cstring>

#include "kavo/game/encoding/internal/Md5.h"

namespace kavo {

void HmacMd5(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength, uint8_t out[16]) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // A key of 65 bytes or more is replaced by its 16-byte digest; the zero fill of k pads any
  // shorter key.
  if (keyLength > kBlock)
    encoding::Md5::Digest(k, key, keyLength);
  else if (keyLength)
    std::memcpy(k, key, keyLength);

  uint8_t pad[kBlock];
  uint8_t inner[16];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  encoding::Md5 md5;
  md5.Update(pad, kBlock);
  md5.Update(message, messageLength);
  md5.Final(inner);

  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5C;
  md5.Reset();
  md5.Update(pad, kBlock);
  md5.Update(inner, sizeof inner);
  md5.Final(out);
  std::memset(k, 0, sizeof k);
  std::memset(pad, 0, sizeof pad);
}

}  // namespace kavo
