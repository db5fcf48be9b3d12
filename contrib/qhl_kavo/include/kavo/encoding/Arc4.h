#pragma once

#include <cstddef>
#include <cstdint>

#include "base/hash/RC4.h"

namespace kavo {

// RC4 (Corvanta::Crypt) with the library's per-block key derivation: SetKey keeps the base key,
// Derive turns (base key, IV prefix, block index) into the schedule actually
// used and drops the first 768 keystream bytes.
class Arc4 {
 public:
  // Keeps the first 16 bytes of the key (bits / 8 of them), zero-padded.
  void SetKey(const uint8_t* key, unsigned bits);
  void Derive(const uint8_t* iv, size_t ivLength, uint32_t blockIndex);
  // The plain key schedule over any key of 1..256 bytes, i = j = 0.
  void Schedule(const uint8_t* key, size_t length);
  void Skip(uint64_t n);
  void Process(uint8_t* buffer, size_t length);
  // Overwrites the whole state, key included.
  void Wipe();

 private:
  uint8_t key_[16] = {};
  Corvanta::Crypt::RC4State state_ = {};
};

}  // namespace kavo
