#pragma once

#include <cstddef>
#include <cstdint>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace kavo::encoding {

// Streaming MD5 over a caller-held context; the low-level interface keeps the
// per-update cost small, which matters for the many short header updates.
class Md5 {
 public:
  Md5() { Reset(); }
  void Reset() { MD5_Init(&ctx_); }
  void Update(const void* data, size_t n) {
    if (n) MD5_Update(&ctx_, data, n);
  }
  void Final(uint8_t out[16]) { MD5_Final(out, &ctx_); }

  static void Digest(uint8_t out[16], const void* data, size_t n) {
    Md5 m;
    m.Update(data, n);
    m.Final(out);
  }

 private:
  MD5_CTX ctx_;
};

}  // namespace kavo::encoding
