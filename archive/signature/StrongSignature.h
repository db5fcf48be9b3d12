#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/frame/ArchiveHandle.h"
#include "archive/signature/BigInt.h"
#include "base/hash/SHA1.h"

// Result codes of the strong-signature check.
enum SignatureResult : uint32_t {
  kSignatureNotChecked = 0,
  kSignatureBad = 1,
  kSignatureGood = 5,
};

// The signature block: "NGIS" and the signature as a little-endian number.
inline constexpr uint8_t kSignatureMagic[4] = {'N', 'G', 'I', 'S'};
// Bytes of the padded digest block around the SHA-1 digest.
inline constexpr uint8_t kSignatureFiller = 0xBB;
inline constexpr uint8_t kSignatureEnd = 0x0B;
inline constexpr size_t kBuiltInModulusLength = 256;

struct RsaKey {
  BigInt modulus;
  BigInt exponent;
  static void Load(RsaKey* key, const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                   size_t exponentLength);
  // The k bytes (a little-endian number) raised to the exponent modulo the modulus, in place.
  static bool Apply(const RsaKey& key, uint8_t* bytes, size_t k);
};

// SHA-1 of everything fed except the newest k + 4 bytes, which are kept:
// after the whole message and its signature block they are the block.
class SignatureHasher {
 public:
  SignatureHasher(size_t keyLength, size_t exponentLength);
  void Update(const uint8_t* bytes, size_t count);
  size_t HeldBackSize() const { return heldBack_; }
  bool Verify(const uint8_t* modulus, const uint8_t* exponent);

 private:
  void Hash(const uint8_t* bytes, size_t count) { Corvanta::Hash::SHA1Update(&sha_, bytes, count); }

  size_t keyLength_;
  size_t exponentLength_;
  size_t heldBack_;
  std::vector<uint8_t> held_;
  Corvanta::Hash::SHA1Context sha_;
};

// The padded block of a digest for a key of k bytes.
std::vector<uint8_t> PaddedDigest(const uint8_t digest[20], size_t k);

bool SFileAuthenticateArchiveEx(ArchiveHandle handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* text);
bool SFileAuthenticateArchiveCrypto(ArchiveHandle handle, uint32_t* result);
bool SFileAuthenticateArchive(ArchiveHandle handle, uint32_t* result);

// The buffer ends with a signature block over the SHA-1 of the bytes before it.
bool SFileVerifyBufferSignature(const uint8_t* data, size_t length, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength);
// "NGIS" and the padded block of the digest raised to the exponent (a
// private one when signing) modulo the modulus: 4 + modulusLength bytes.
bool SFileSignBuffer(const uint8_t digest[20], const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                     uint32_t exponentLength, uint8_t* output);
