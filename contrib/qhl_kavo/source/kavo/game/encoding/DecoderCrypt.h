#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavo/encoding/CoreTypes.h"
#include "kavo/encoding/CryptStream.h"
#include "kavo/encoding/Decoder.h"

namespace kavo {

// Decoder of an 'E' block: the encryption header, then cipher text whose
// plain text is again a block (decoded by an inner block decoder).
class DecoderCrypt {
 public:
  static constexpr uint8_t kSalsa20 = 'S';
  static constexpr uint8_t kArc4 = 'A';
  static constexpr size_t kMaxIv = 16;
  static constexpr size_t kWorkChunk = 128 * 1024;

  // *need > 0: that many bytes are wanted in all. Otherwise a new decoder in
  // *crypt; E_MISSING_CRYPTKEY still creates it (with no key).
  static Error Parse(const uint8_t* bytes, size_t length, IKeyService* keys, QueryContext* context, int depth,
                     size_t* need, DecoderCrypt** crypt, uint32_t* headerSize);
  ~DecoderCrypt();

  Error Process(const uint8_t* input, size_t* inputLength, uint8_t* output, size_t* outputLength, uint32_t flags);
  Error Seek(uint64_t offset, uint32_t flags, uint64_t* resume);
  void Reset();
  void SetBlockIndex(uint32_t index);
  void SetRandomAccess(bool on);
  void DisableHashChecks();
  uint64_t InputNeededFor(uint64_t amount) const;
  uint64_t GetCSize() const;
  bool AllKeysAvailable() const;
  bool HasKey() const { return stream_.HasKey(); }
  CryptStream::Cipher cipher() const { return stream_.cipher(); }
  uint32_t headerSize() const { return headerSize_; }

 private:
  DecoderCrypt(CryptStream::Cipher cipher, const uint8_t* iv, size_t ivLength, const uint8_t* key, size_t keyLength,
               IKeyService* keys, QueryContext* context, int depth);
  std::unique_ptr<Decoder> NewInner() const;

  CryptStream stream_;
  uint32_t headerSize_ = 0;
  std::unique_ptr<Decoder> inner_;
  IKeyService* keys_;
  QueryContext* context_;
  int depth_;
  bool randomAccess_ = false;
  bool hashOff_ = false;
  std::unique_ptr<uint8_t[]> work_;
  size_t workSize_ = 0;
};

}  // namespace kavo
