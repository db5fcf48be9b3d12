/*
 * Turns a key, an IV and a block index into an RC4 keystream. SetKey must come before Derive,
 * which hashes all three with MD5, schedules the digest as the RC4 key and drops the first 768
 * keystream bytes. Process then works on from that point.
 */
#include "kavo/encoding/Arc4.h"

#include <cstring>

#include "base/string/BigEndian.h"
#include "kavo/game/encoding/internal/Md5.h"

namespace kavo {

namespace {
constexpr uint64_t kDroppedKeystream = 768;
}

void Arc4::SetKey(const uint8_t* key, unsigned bits) {
  std::memset(key_, 0, sizeof key_);
  // Rounds down to whole bytes: 40 bits copy 5, and the rest stay zero.
  size_t n = bits / 8 < sizeof key_ ? bits / 8 : sizeof key_;
  if (n) std::memcpy(key_, key, n);
}

void Arc4::Derive(const uint8_t* iv, size_t ivLength, uint32_t blockIndex) {
  uint8_t material[28] = {};
  Corvanta::BigEndian::Store64(material, blockIndex);
  std::memcpy(material + 8, iv, ivLength < 4 ? ivLength : 4);
  std::memcpy(material + 12, key_, sizeof key_);
  uint8_t digest[16];
  encoding::Md5::Digest(digest, material, sizeof material);
  Schedule(digest, sizeof digest);
  std::memset(material, 0, sizeof material);
  std::memset(digest, 0, sizeof digest);
  Skip(kDroppedKeystream);
}

void Arc4::Schedule(const uint8_t* key, size_t length) { Corvanta::Crypt::RC4Init(&state_, key, length); }

void Arc4::Skip(uint64_t n) { Corvanta::Crypt::RC4Skip(&state_, n); }

void Arc4::Process(uint8_t* buffer, size_t length) { Corvanta::Crypt::RC4Process(&state_, buffer, length); }

void Arc4::Wipe() {
  // Volatile stores cannot be optimised away as dead writes.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(this);
  for (size_t k = 0; k < sizeof *this; ++k) p[k] = 0;
}

}  // namespace kavo
