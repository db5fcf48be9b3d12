#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo {

// A running MD5 held by value inside decoders and encoders.
class Md5State {
 public:
  Md5State();
  void Reset();
  void Update(const void* data, size_t length);
  void Final(uint8_t out[16]);

 private:
  alignas(8) unsigned char ctx_[96];
};

}  // namespace kavo
