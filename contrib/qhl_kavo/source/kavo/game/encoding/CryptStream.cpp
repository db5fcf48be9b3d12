/*
 * Encrypts or decrypts the bytes of one block at a time with Salsa20 or ARC4. SetBlockIndex must
 * come first, because the index is part of both keystreams. Salsa20 can then start at any offset
 * through CryptAt, while CryptNext takes ARC4 data strictly in order, with arc4Position_ tracking
 * the place.
 */
#include "kavo/encoding/CryptStream.h"

#include <cstdlib>
#include <cstring>

#include "kavo/encoding/Salsa20.h"

namespace kavo {

CryptStream::CryptStream(Cipher cipher, const uint8_t* iv, size_t ivLength, const uint8_t* key, size_t keyLength)
    : cipher_(cipher) {
  ivLength_ = uint32_t(ivLength < sizeof iv_ ? ivLength : sizeof iv_);
  if (ivLength_) std::memcpy(iv_, iv, ivLength_);
  keyLength_ = uint32_t(keyLength < sizeof key_ ? keyLength : sizeof key_);
  if (keyLength_) std::memcpy(key_, key, keyLength_);
}

CryptStream::~CryptStream() {
  volatile uint8_t* k = key_;
  for (size_t i = 0; i < sizeof key_; ++i) k[i] = 0;
  arc4_.Wipe();
}

void CryptStream::SetBlockIndex(uint32_t index) {
  blockIndex_ = index;
  InitArc4();
}

void CryptStream::InitArc4() {
  if (cipher_ != kArc4 || blockIndex_ == kNoBlockIndex) return;
  arc4_.SetKey(key_, 8 * keyLength_);
  arc4_.Derive(iv_, ivLength_, blockIndex_);
  arc4Position_ = 0;
}

void CryptStream::CryptAt(uint8_t* buffer, uint64_t offset, size_t length) {
  if (blockIndex_ == kNoBlockIndex || cipher_ != kSalsa20) std::abort();
  // Keys shorter than 16 bytes are zero-padded: the key setup always takes 16.
  uint8_t nonce[8] = {};
  std::memcpy(nonce, iv_, ivLength_ < 8 ? ivLength_ : 8);
  // Mixes the index in low byte first: index 0x0102 flips nonce[0] by 02 and nonce[1] by 01.
  for (int i = 0; i < 4; ++i) nonce[i] ^= uint8_t(blockIndex_ >> (8 * i));
  Salsa20 salsa;
  salsa.SetKey(key_, 128);
  salsa.SetNonce(nonce);
  salsa.ProcessAt(buffer, offset, length);
}

void CryptStream::CryptNext(uint8_t* buffer, uint64_t offset, size_t length) {
  // ARC4 cannot jump, so an offset other than the current position aborts instead of yielding
  // wrong bytes.
  if (blockIndex_ == kNoBlockIndex || cipher_ != kArc4 || offset != arc4Position_) std::abort();
  arc4_.Process(buffer, length);
  arc4Position_ += length;
}

void CryptStream::SaveArc4(Arc4& state, uint64_t& position) const {
  state = arc4_;
  position = arc4Position_;
}

void CryptStream::RestoreArc4(const Arc4& state, uint64_t position) {
  arc4_ = state;
  arc4Position_ = position;
}

void CryptStream::AdvanceArc4(uint64_t n) {
  // State and position must move together, or CryptNext would abort.
  arc4_.Skip(n);
  arc4Position_ += n;
}

}  // namespace kavo
