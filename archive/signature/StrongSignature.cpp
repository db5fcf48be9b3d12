/*
 * Checks and makes RSA signatures over SHA-1 digests, for whole archives and for plain buffers.
 * Message and signature block go through one SignatureHasher, which holds back the newest
 * keyLength + 4 bytes; once the block is fed last, the digest covers the message and the held
 * bytes are the block. Verify raises the signature to the exponent and compares the result with
 * PaddedDigest of its own digest. SFileSignBuffer runs the same arithmetic the other way, so both
 * sides depend on PaddedDigest and on numbers stored low byte first.
 */
#include "archive/signature/StrongSignature.h"

#include <cstring>
#include <memory>

#include "archive/frame/ApiEdge.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"

namespace {

// The built-in public key; archives signed with its private half pass.
const uint8_t kBuiltInModulus[kBuiltInModulusLength] = {
    0xA9, 0xFA, 0x3D, 0x1E, 0xFC, 0xB4, 0xB4, 0xE3, 0xC2, 0x7D, 0xAA, 0xA0, 0xE7, 0xC4, 0xA8, 0x5D, 0x2C, 0x25, 0xE1,
    0x4D, 0xE8, 0x81, 0x95, 0x73, 0x33, 0x23, 0x22, 0xA9, 0xF9, 0xB1, 0xF0, 0x87, 0x99, 0x60, 0xBB, 0x68, 0x33, 0xD1,
    0x5A, 0x63, 0x71, 0x1A, 0x3A, 0x3D, 0xA9, 0x13, 0xA3, 0x7A, 0x07, 0x76, 0x1B, 0x53, 0xF4, 0xF5, 0x9D, 0x2E, 0x68,
    0x61, 0x84, 0x7A, 0x55, 0x3C, 0xC4, 0x53, 0x2C, 0xDC, 0x19, 0xB6, 0x1C, 0x45, 0x98, 0xA1, 0x39, 0x3E, 0xAB, 0xBD,
    0x11, 0xC2, 0xE5, 0x49, 0x30, 0x7E, 0x7E, 0x85, 0xAA, 0xD1, 0x9F, 0x4C, 0xF7, 0x55, 0x06, 0x75, 0x11, 0xED, 0x2F,
    0x3B, 0xE8, 0x95, 0x30, 0x4F, 0x53, 0x67, 0xBA, 0xA0, 0xE5, 0x93, 0xB9, 0xAE, 0x4C, 0x81, 0x64, 0xB1, 0x42, 0x52,
    0xCC, 0xE1, 0xFF, 0x12, 0x21, 0x90, 0x66, 0x30, 0x0A, 0xD1, 0x1B, 0xAC, 0x5F, 0xD2, 0x61, 0x73, 0x02, 0xF1, 0x6F,
    0xDC, 0x1F, 0xE3, 0x32, 0xDB, 0xC1, 0x06, 0x17, 0xDA, 0x3B, 0xB7, 0x6F, 0xBA, 0xA3, 0x44, 0x2E, 0xEA, 0x32, 0x67,
    0xFA, 0xA8, 0x29, 0x57, 0x9C, 0x62, 0xEB, 0x2C, 0xEC, 0x31, 0x6C, 0x2B, 0x87, 0x66, 0x97, 0x93, 0x1E, 0x59, 0x70,
    0xB5, 0xE2, 0x87, 0xB6, 0x93, 0xE6, 0xE0, 0x70, 0x25, 0x62, 0x41, 0x9C, 0x1D, 0x61, 0x1F, 0x70, 0xF5, 0x78, 0x15,
    0x66, 0xAB, 0x7F, 0xE1, 0x04, 0xC4, 0x2A, 0x77, 0xB0, 0x35, 0x54, 0x2B, 0x7E, 0x96, 0x8D, 0xCF, 0xAE, 0x2D, 0x48,
    0xF1, 0xA1, 0x58, 0xD9, 0x9E, 0x48, 0xFC, 0xD8, 0xA6, 0xB1, 0xDC, 0x77, 0xDA, 0xD5, 0x20, 0xEE, 0x9E, 0x75, 0xA2,
    0xC5, 0x59, 0x23, 0xFB, 0xA9, 0x3E, 0x82, 0x62, 0xCB, 0x3D, 0xCE, 0x9D, 0x73, 0x4C, 0x1B, 0x7E, 0x58, 0xE2, 0xFB,
    0xE8, 0x8A, 0xBF, 0x6E, 0xC7, 0x52, 0x7F, 0xE9, 0xA4,
};
// Low byte first, as RsaKey reads its numbers; the array size is handed on as the exponent length.
const uint8_t kBuiltInExponent[4] = {0x01, 0x00, 0x01, 0x00};

// Bytes read from disk at a time; the digest does not depend on this size, since SignatureHasher
// takes pieces of any length.
constexpr size_t kPiece = 65536;

// At least one byte, so that an empty exponent reads as 0.
std::vector<uint8_t> ExponentBytes(const uint8_t* exponent, uint32_t length) {
  // A null exponent with a nonzero length gives that many zero bytes, so Verify gets a readable
  // pointer in either case.
  std::vector<uint8_t> bytes(length > 0 ? length : 1, 0);
  if (length > 0 && exponent != nullptr) std::memcpy(bytes.data(), exponent, length);
  return bytes;
}

}  // namespace

void RsaKey::Load(RsaKey* key, const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                  size_t exponentLength) {
  BigInt::FromBytes(&key->modulus, modulus, modulusLength);
  BigInt::FromBytes(&key->exponent, exponent, exponentLength);
}

// Signing and verifying both end here and differ only in the exponent loaded. When ModExp fails,
// the bytes are left as they were.
bool RsaKey::Apply(const RsaKey& key, uint8_t* bytes, size_t k) {
  BigInt value, result;
  BigInt::FromBytes(&value, bytes, k);
  if (!BigInt::ModExp(&result, value, key.exponent, key.modulus)) return false;
  // Cleared after the value has been read out, so no input byte can stay behind where the result
  // is shorter than k.
  std::memset(bytes, 0, k);
  BigInt::ToBytes(result, bytes, k);
  return true;
}

// The digest takes the low end and kSignatureEnd the top byte: for k = 256 that is 20 digest
// bytes, 235 fillers and 0x0B at index 255. With a modulus whose top byte is above 0x0B the block
// is a smaller number than the modulus, which the round trip needs to give it back unchanged. For
// k of 20 or less the digest, cut to k bytes, covers the whole block, and k = 0 gives an empty
// one.
std::vector<uint8_t> PaddedDigest(const uint8_t digest[20], size_t k) {
  std::vector<uint8_t> block(k, kSignatureFiller);
  if (k > 0) block[k - 1] = kSignatureEnd;
  std::memcpy(block.data(), digest, std::min<size_t>(20, k));
  return block;
}

SignatureHasher::SignatureHasher(size_t keyLength, size_t exponentLength)
    : keyLength_(keyLength), exponentLength_(exponentLength), heldBack_(keyLength + 4) {
  // held_ does not grow past heldBack_, so this one reservation lasts for the life of the hasher.
  held_.reserve(heldBack_);
  Corvanta::Hash::SHA1Init(&sha_);
}

// Keeps the last h bytes seen and hashes what they push out. With a 256-byte key h is 260: a
// 100000-byte message comes as 65536 and 34464 bytes, the first call hashes 65276 and holds 260,
// the second hashes those 260 and 34204 more. A 260-byte block then pushes out the last 260
// message bytes and is itself held.
void SignatureHasher::Update(const uint8_t* bytes, size_t count) {
  const size_t h = heldBack_;
  if (count < h) {
    if (held_.size() + count > h) {
      // Only the oldest held bytes that no longer fit are hashed: 260 held and 4 new ones drop 4.
      // As count is below h, drop stays below held_.size() once held_ is full.
      const size_t drop = held_.size() + count - h;
      Hash(held_.data(), drop);
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    held_.insert(held_.end(), bytes, bytes + count);
    return;
  }
  // The new bytes alone fill the hold, so everything held is older and must be hashed first to
  // keep message order.
  Hash(held_.data(), held_.size());
  Hash(bytes, count - h);
  held_.assign(bytes + count - h, bytes + count);
}

// Call once, after the block has been fed: SHA1Final closes the running hash. Fewer than k + 4
// bytes in total, or a wrong magic, fail before any arithmetic.
bool SignatureHasher::Verify(const uint8_t* modulus, const uint8_t* exponent) {
  const size_t k = keyLength_;
  if (held_.size() != k + 4 || std::memcmp(held_.data(), kSignatureMagic, 4) != 0) return false;
  uint8_t digest[20];
  Corvanta::Hash::SHA1Final(&sha_, digest);
  const std::vector<uint8_t> expected = PaddedDigest(digest, k);
  std::vector<uint8_t> signature(held_.begin() + 4, held_.end());
  RsaKey key;
  RsaKey::Load(&key, modulus, k, exponent, exponentLength_);
  // A signature not below the modulus is not one the key can have made.
  BigInt value;
  BigInt::FromBytes(&value, signature.data(), k);
  if (BigInt::Compare(value, key.modulus) >= 0) return false;
  return RsaKey::Apply(key, signature.data(), k) && signature == expected;
}

// The built-in key steps in only if both key parts are missing; a caller who gives one part is
// checked with that part alone. The result stays kSignatureNotChecked until a full block has been
// read, and becomes kSignatureBad or kSignatureGood after that.
bool SFileAuthenticateArchiveEx(ArchiveHandle handle, uint32_t* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* text) try {
  const bool noModulus = modulus == nullptr || modulusLength == 0;
  const bool noExponent = exponent == nullptr || exponentLength == 0;
  if (noModulus && noExponent) {
    modulus = kBuiltInModulus;
    modulusLength = kBuiltInModulusLength;
    exponent = kBuiltInExponent;
    exponentLength = sizeof kBuiltInExponent;
  }
  // Set before the handle is looked up, so each early return below leaves a defined code.
  if (result) *result = kSignatureNotChecked;
  Corvanta::Ulvik::ArchiveLock lock(handle);
  Archive* archive = lock.Get();
  if (archive == nullptr || archive->DiskStream() == nullptr || archive->closeCallback != nullptr) return false;
  System_Ulvik::FileStream* disk = archive->DiskStream();
  SignatureHasher hasher(modulusLength, exponentLength);
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
  // Offsets of the disk stream count from the header.
  const uint64_t end = archive->archiveEnd - archive->headerOffset;
  for (uint64_t at = 0; at < end;) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kPiece, end - at));
    // A read of no bytes must end the loop too, as the offset would not move on.
    if (!disk->Read(piece.get(), at, &count) || count == 0) break;
    hasher.Update(piece.get(), count);
    at += count;
  }
  // The text counts as message bytes between archive and block; it is not stored in the file, so
  // the caller has to supply the same text that was signed.
  if (text != nullptr) hasher.Update(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  std::vector<uint8_t> block(modulusLength + 4);
  uint32_t count = static_cast<uint32_t>(block.size());
  // The block lies right behind the archive. A short read means there is none of this key's size,
  // which returns without reporting an error.
  if (!disk->Read(block.data(), end, &count) || count != block.size()) return false;
  hasher.Update(block.data(), block.size());
  const std::vector<uint8_t> exponentBytes = ExponentBytes(exponent, exponentLength);
  std::vector<uint8_t> modulusBytes(modulusLength, 0);
  if (modulus != nullptr) std::memcpy(modulusBytes.data(), modulus, modulusLength);
  // An empty modulus leaves an empty padded block, which any "NGIS" would match.
  if (modulusLength > 0 && hasher.Verify(modulusBytes.data(), exponentBytes.data())) {
    if (result) *result = kSignatureGood;
    return true;
  }
  if (result) *result = kSignatureBad;
  Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_AUTHENTICATED,
                               "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
  return false;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileAuthenticateArchiveEx");
  return false;
}

bool SFileAuthenticateArchiveCrypto(ArchiveHandle, uint32_t* result) try {
  if (result) *result = kSignatureNotChecked;
  Corvanta::Ulvik::ReportError(SFILE_ERROR_NOT_AUTHENTICATED,
                               "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
  return false;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileAuthenticateArchiveCrypto");
  return false;
}

bool SFileAuthenticateArchive(ArchiveHandle handle, uint32_t* result) try {
  // Tries the built-in key without text. On failure the second call writes kSignatureNotChecked
  // over the result, so the caller sees that code even where the first call had found
  // kSignatureBad.
  if (SFileAuthenticateArchiveEx(handle, result, nullptr, 0, nullptr, 0, nullptr)) return true;
  SFileAuthenticateArchiveCrypto(handle, result);
  return false;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileAuthenticateArchive");
  return false;
}

bool SFileVerifyBufferSignature(const uint8_t* data, size_t length, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength) {
  if (data == nullptr || modulus == nullptr || modulusLength == 0 || length < modulusLength + 4) return false;
  SignatureHasher hasher(modulusLength, exponentLength);
  // One call is enough: length is at least modulusLength + 4, so the bytes before the block are
  // hashed and the block is held.
  hasher.Update(data, length);
  const std::vector<uint8_t> exponentBytes = ExponentBytes(exponent, exponentLength);
  return hasher.Verify(modulus, exponentBytes.data());
}

bool SFileSignBuffer(const uint8_t digest[20], const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                     uint32_t exponentLength, uint8_t* output) {
  std::vector<uint8_t> block = PaddedDigest(digest, modulusLength);
  RsaKey key;
  RsaKey::Load(&key, modulus, modulusLength, exponent, exponentLength);
  std::memcpy(output, kSignatureMagic, 4);
  RsaKey::Apply(key, block.data(), block.size());
  std::memcpy(output + 4, block.data(), block.size());
  return true;
}
