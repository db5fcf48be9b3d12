#pragma once

#include <cstddef>
#include <cstdint>

#include "base/hash/MD5.h"

namespace kavo::encoding {

// Streaming MD5 over a caller-held context, for the many short header updates of the codec paths.
class Md5 {
 public:
  Md5() { Reset(); }
  void Reset() { Corvanta::Hash::MD5Init(&ctx_); }
  void Update(const void* data, size_t n) {
    if (n) Corvanta::Hash::MD5Update(&ctx_, data, n);
  }
  void Final(uint8_t out[16]) { Corvanta::Hash::MD5Final(&ctx_, out); }

  static void Digest(uint8_t out[16], const void* data, size_t n) { Corvanta::Hash::MD5(out, data, n); }

 private:
  Corvanta::Hash::MD5Context ctx_;
};

}  // namespace kavo::encoding
