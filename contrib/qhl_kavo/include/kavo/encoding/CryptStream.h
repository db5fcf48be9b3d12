#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo/encoding/Arc4.h"

namespace kavo {

// The cipher stream of one encrypted block: Salsa20 (seekable) or ARC4
// (forward only), keyed per block through the block index.
class CryptStream {
 public:
  enum Cipher : uint32_t { kSalsa20 = 0, kArc4 = 1 };
  static constexpr uint32_t kNoBlockIndex = ~uint32_t{0};

  // IVs beyond 16 bytes and keys beyond 16 bytes are cut; a key length of 0
  // means the key service had none.
  CryptStream(Cipher cipher, const uint8_t* iv, size_t ivLength, const uint8_t* key, size_t keyLength);
  ~CryptStream();
  CryptStream(const CryptStream&) = delete;
  CryptStream& operator=(const CryptStream&) = delete;

  Cipher cipher() const { return cipher_; }
  bool HasKey() const { return keyLength_ != 0; }
  uint32_t blockIndex() const { return blockIndex_; }

  void SetBlockIndex(uint32_t index);
  void InitArc4();
  // Salsa20 at any offset of the encrypted payload.
  void CryptAt(uint8_t* buffer, uint64_t offset, size_t length);
  // ARC4: the offset must equal the stream position (anything else ends the program).
  void CryptNext(uint8_t* buffer, uint64_t offset, size_t length);

  uint64_t arc4Position() const { return arc4Position_; }
  // Saved ARC4 states let a reader rewind to the bytes a consumer actually took.
  void SaveArc4(Arc4& state, uint64_t& position) const;
  void RestoreArc4(const Arc4& state, uint64_t position);
  // Moves the ARC4 stream forward without producing output.
  void AdvanceArc4(uint64_t n);

 private:
  uint8_t iv_[16] = {};
  uint32_t ivLength_ = 0;
  uint8_t key_[16] = {};
  uint32_t keyLength_ = 0;
  uint32_t blockIndex_ = kNoBlockIndex;
  Cipher cipher_;
  Arc4 arc4_;
  uint64_t arc4Position_ = 0;
};

}  // namespace kavo
