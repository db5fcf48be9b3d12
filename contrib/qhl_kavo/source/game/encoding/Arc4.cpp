/*
 * Runs RC4 with a key of its own for each block. SetKey stores the base key; Derive hashes it with
 * block index and IV through MD5, schedules the state from the digest and drops the first 768
 * keystream bytes; Process then XORs data in place. The state carries over between calls, so the
 * order is SetKey, Derive, Process.
 */
#include "kavo/encoding/Arc4.h"

#include <cstring>

#include "game/encoding/internal/Bytes.h"
#include "game/encoding/internal/Md5.h"

namespace kavo {

namespace {
constexpr uint64_t kDroppedKeystream = 768;
}

void Arc4::SetKey(const uint8_t* key, unsigned bits) {
  std::memset(key_, 0, sizeof key_);
  size_t n = bits / 8 < sizeof key_ ? bits / 8 : sizeof key_;
  if (n) std::memcpy(key_, key, n);
}

void Arc4::Derive(const uint8_t* iv, size_t ivLength, uint32_t blockIndex) {
  uint8_t material[28] = {};
  encoding::StoreBE64(material, blockIndex);
  // At most four IV bytes count. A shorter IV leaves zeros behind it, so the key still starts at
  // offset 12.
  std::memcpy(material + 8, iv, ivLength < 4 ? ivLength : 4);
  std::memcpy(material + 12, key_, sizeof key_);
  uint8_t digest[16];
  encoding::Md5::Digest(digest, material, sizeof material);
  Schedule(digest, sizeof digest);
  std::memset(material, 0, sizeof material);
  std::memset(digest, 0, sizeof digest);
  Skip(kDroppedKeystream);
}

void Arc4::Schedule(const uint8_t* key, size_t length) {
  for (int k = 0; k < 256; ++k) s_[k] = uint8_t(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = uint8_t(j + s_[k] + key[k % length]);
    uint8_t t = s_[k];
    s_[k] = s_[j];
    s_[j] = t;
  }
  i_ = j_ = 0;
}

void Arc4::Skip(uint64_t n) {
  uint8_t i = i_, j = j_;
  for (uint64_t k = 0; k < n; ++k) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s_[i]);
    uint8_t t = s_[i];
    s_[i] = s_[j];
    s_[j] = t;
  }
  i_ = i, j_ = j;
}

void Arc4::Process(uint8_t* buffer, size_t length) {
  uint8_t i = i_, j = j_;
  for (size_t k = 0; k < length; ++k) {
    i = uint8_t(i + 1);
    uint8_t si = s_[i];
    j = uint8_t(j + si);
    uint8_t sj = s_[j];
    s_[i] = sj;
    s_[j] = si;
    buffer[k] ^= s_[uint8_t(si + sj)];
  }
  i_ = i, j_ = j;
}

void Arc4::Wipe() {
  // Volatile stores keep the compiler from dropping the clearing as dead.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(this);
  for (size_t k = 0; k < sizeof *this; ++k) p[k] = 0;
}

}  // namespace kavo
