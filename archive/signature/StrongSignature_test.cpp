/*
 * Tests the signature calls against blocks computed with OpenSSL, so that the library's own
 * arithmetic is not its only judge. Key makes one RSA key per run, SignatureBlock pads and signs a
 * digest with it, and Signed appends that block to an archive image. Check writes such an image to
 * a file of its own, opens it and returns the result code. Other tests cover which key is used,
 * the signing key attached to an open archive, and where the signed bytes begin.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/api/ArchiveCreate.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/signature/SignatureKey.h"
#include "archive/signature/StrongSignature.h"
#include "archive/testsupport/ApiFixture.h"
#include "base/hash/SHA1.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;

// The parts are low byte first, the form the library calls take, and have fixed lengths of 256, 4
// and 256 bytes.
struct TestKey {
  std::vector<uint8_t> modulus, publicExponent, privateExponent;
};

std::vector<uint8_t> LittleEndian(EVP_PKEY* key, const char* name, size_t size) {
  BIGNUM* value = nullptr;
  // Given a null pointer, OpenSSL allocates the number and the caller owns it, hence the BN_free
  // below.
  EVP_PKEY_get_bn_param(key, name, &value);
  std::vector<uint8_t> bytes(size);
  // Pads with zeros at the high end up to size, so a short exponent still fills its 4 bytes and a
  // private exponent with leading zeros still has 256.
  BN_bn2lebinpad(value, bytes.data(), static_cast<int>(size));
  BN_free(value);
  return bytes;
}

// One 2048-bit key for the whole test binary, made by the test.
const TestKey& Key() {
  // Made on first use and then shared, because generating an RSA key is slow; each test sees the
  // same key.
  static const TestKey key = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    TestKey made{LittleEndian(pkey, OSSL_PKEY_PARAM_RSA_N, 256), LittleEndian(pkey, OSSL_PKEY_PARAM_RSA_E, 4),
                 LittleEndian(pkey, OSSL_PKEY_PARAM_RSA_D, 256)};
    EVP_PKEY_free(pkey);
    return made;
  }();
  return key;
}

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The returned pointer owns the number and releases it through BN_free.
Bn FromLittleEndian(const std::vector<uint8_t>& bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free);
}

// The signature block made by OpenSSL's arithmetic, not the library's: the
// padded digest raised to the private exponent.
std::string SignatureBlock(const uint8_t digest[20]) {
  // The layout is spelled out here rather than taken from PaddedDigest, so a change to the
  // library's padding shows up as a mismatch.
  std::vector<uint8_t> padded(256, kSignatureFiller);
  padded[255] = kSignatureEnd;
  std::copy(digest, digest + 20, padded.begin());
  const TestKey& key = Key();
  const Bn p = FromLittleEndian(padded), d = FromLittleEndian(key.privateExponent), n = FromLittleEndian(key.modulus);
  Bn s(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  EXPECT_EQ(BN_mod_exp(s.get(), p.get(), d.get(), n.get(), context.get()), 1);
  std::string block = "NGIS" + std::string(256, '\0');
  // Written behind the 4 magic bytes and padded to 256, so the block has 260 bytes even when the
  // number is shorter.
  BN_bn2lebinpad(s.get(), reinterpret_cast<uint8_t*>(block.data()) + 4, 256);
  return block;
}

void Sha1(const std::string& bytes, uint8_t digest[20]) {
  Corvanta::Hash::SHA1Context sha;
  Corvanta::Hash::SHA1Init(&sha);
  Corvanta::Hash::SHA1Update(&sha, bytes.data(), bytes.size());
  Corvanta::Hash::SHA1Final(&sha, digest);
}

// The text goes into the digest but not into the returned bytes; a check passes only if it is
// given the same text again.
std::string Signed(const std::string& archive, const std::string& text) {
  uint8_t digest[20];
  Sha1(archive + text, digest);
  return archive + SignatureBlock(digest);
}

class StrongSignatureTest : public ApiTest {
 protected:
  // The counter in the file name keeps images opened within one test apart. The starting value 99
  // is none of the result codes, so a call that leaves the result unwritten shows up.
  uint32_t Check(const std::string& bytes, const char* text, bool builtIn = false) {
    const ArchiveHandle handle = Open(folder_.Write("s" + std::to_string(made_++) + ".uvk", bytes));
    uint32_t result = 99;
    const TestKey& key = Key();
    if (builtIn)
      SFileAuthenticateArchiveEx(handle, &result, nullptr, 0, nullptr, 0, text);
    else
      SFileAuthenticateArchiveEx(handle, &result, key.modulus.data(), 256, key.publicExponent.data(), 4, text);
    return result;
  }
  int made_ = 0;
};

TEST_F(StrongSignatureTest, SignedArchivePassesAndAnyChangeFails) {
  const std::string archive = archive_testing::BuildArchive(WithListfile({{"a.txt", std::string(100000, 'a')}})).bytes;
  EXPECT_EQ(Check(Signed(archive, ""), nullptr), kSignatureGood);
  EXPECT_EQ(Check(Signed(archive, "salt"), "salt"), kSignatureGood);
  // Emptied first, so that the entry looked for below must come from the failing check and not
  // from an earlier call.
  archive_testing::ClearErrorChain();
  EXPECT_EQ(Check(Signed(archive, "salt"), "pepper"), kSignatureBad);
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_TRUE(archive_testing::ChainHolds("SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED"));
  // One bit is flipped near the start, in the middle and in the very last archive byte. The last
  // one sits directly before the block and would slip through if the hasher held back one byte too
  // many.
  for (size_t at : {size_t{50}, archive.size() / 2, archive.size() - 1}) {
    std::string changed = Signed(archive, "");
    changed[at] ^= 0x01;
    EXPECT_EQ(Check(changed, nullptr), kSignatureBad) << at;
  }
  std::string badMagic = Signed(archive, "");
  // This index is the first byte behind the archive, the 'N' of the magic; digest and signature
  // number stay correct, so the magic alone decides.
  badMagic[archive.size()] = 'X';
  EXPECT_EQ(Check(badMagic, nullptr), kSignatureBad);
  // Signed with another key than the built-in one.
  EXPECT_EQ(Check(Signed(archive, ""), nullptr, true), kSignatureBad);
  // No block behind the archive: nothing to check.
  EXPECT_EQ(Check(archive, nullptr), kSignatureNotChecked);
}

TEST_F(StrongSignatureTest, CryptoCheckAlwaysFailsAndBadHandlesAreNotChecked) {
  uint32_t result = 7;
  EXPECT_FALSE(SFileAuthenticateArchiveCrypto(0, &result));
  EXPECT_EQ(result, kSignatureNotChecked);
  EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_TRUE(archive_testing::ChainHolds("SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED"));
  result = 7;
  // No archive belongs to this handle, yet the result changes from 7, because it is set before the
  // lookup.
  EXPECT_FALSE(SFileAuthenticateArchiveEx(0x10000000000F0Full, &result, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(result, kSignatureNotChecked);
}

TEST_F(StrongSignatureTest, ASigningKeyStaysWithTheArchiveUntilItIsClosed) {
  const std::string bytes = archive_testing::BuildArchive(WithListfile({{"a.txt", "a"}})).bytes;
  const ArchiveHandle keyed = Open(folder_.Write("keyed.uvk", bytes));
  const ArchiveHandle plain = Open(folder_.Write("plain.uvk", bytes));
  const TestKey& key = Key();
  auto text = [](const uint8_t* data, uint32_t length) { return std::string(data, data + length); };
  auto bytesOf = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  // The argument order is public exponent, modulus, private exponent, and the record keeps them as
  // first, second and third in that order.
  ASSERT_TRUE(SetArchiveSigningKey(keyed, key.publicExponent.data(), 4, key.modulus.data(), 256,
                                   key.privateExponent.data(), 256, "test key"));
  // Kept across the second call below, to show that a new key is written into the same record
  // instead of a new one.
  const SignatureKey* held = GetArchivePtr(keyed, false)->signatureKey;
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(text(held->first.Data(), held->first.Length()), bytesOf(key.publicExponent));
  EXPECT_EQ(text(held->second.Data(), held->second.Length()), bytesOf(key.modulus));
  EXPECT_EQ(text(held->third.Data(), held->third.Length()), bytesOf(key.privateExponent));
  EXPECT_EQ(held->name, "test key");
  // Another key replaces it in the same record, parts beyond their inline room included.
  const std::vector<uint8_t> longer(300, 0x5A);
  // A null part of length 0 empties that part and a null name becomes an empty string; nothing of
  // the first key may remain.
  ASSERT_TRUE(SetArchiveSigningKey(keyed, longer.data(), 5, nullptr, 0, longer.data(), 300, nullptr));
  EXPECT_EQ(GetArchivePtr(keyed, false)->signatureKey, held);
  EXPECT_EQ(text(held->first.Data(), held->first.Length()), std::string(5, 0x5A));
  EXPECT_EQ(held->second.Length(), 0u);
  EXPECT_EQ(text(held->third.Data(), held->third.Length()), bytesOf(longer));
  EXPECT_EQ(held->name, "");
  EXPECT_FALSE(SetArchiveSigningKey(0x10000000000F0Full, longer.data(), 4, nullptr, 0, nullptr, 0, nullptr));
  // A key still attached makes the close report failure; the archive goes all the same.
  Forget(keyed);
  Forget(plain);
  EXPECT_FALSE(SFileCloseArchive(keyed));
  EXPECT_TRUE(SFileCloseArchive(plain));
  // The lookup finds nothing, so the failed close has still removed the archive.
  EXPECT_EQ(GetArchivePtr(keyed, false), nullptr);
}

TEST_F(StrongSignatureTest, BufferSignatureRoundTrips) {
  std::string data = "payload bytes";
  Corvanta::Hash::SHA1Context sha;
  Corvanta::Hash::SHA1Init(&sha);
  Corvanta::Hash::SHA1Update(&sha, data.data(), data.size());
  uint8_t digest[20];
  Corvanta::Hash::SHA1Final(&sha, digest);
  std::string block(260, '\0');
  const TestKey& key = Key();
  SFileSignBuffer(digest, key.modulus.data(), 256, key.privateExponent.data(), 256,
                  reinterpret_cast<uint8_t*>(block.data()));
  // This padding has no random part, so the same digest and key give the same bytes, and the
  // library's block can be compared with OpenSSL's byte for byte.
  EXPECT_EQ(block, SignatureBlock(digest));
  std::string signedData = data + block;
  const auto* bytes = reinterpret_cast<const uint8_t*>(signedData.data());
  EXPECT_TRUE(
      SFileVerifyBufferSignature(bytes, signedData.size(), key.modulus.data(), 256, key.publicExponent.data(), 4));
  // Changes a payload byte in place; the string is not reallocated, so the bytes pointer still
  // holds.
  signedData[0] ^= 1;
  EXPECT_FALSE(
      SFileVerifyBufferSignature(bytes, signedData.size(), key.modulus.data(), 256, key.publicExponent.data(), 4));
  // 100 bytes cannot contain the 260-byte block, so the length test refuses the buffer before any
  // hashing.
  EXPECT_FALSE(SFileVerifyBufferSignature(bytes, 100, key.modulus.data(), 256, key.publicExponent.data(), 4));
}

}  // namespace

namespace {

// Behind the archive lie 132 bytes, the magic and 128 more. The built-in key wants 260, so its
// cases end as not checked; a 128-byte modulus finds its full block and the signature fails. With
// only an exponent the block is just the 4 magic bytes, which are there, so the answer is bad and
// not unchecked.
TEST_F(StrongSignatureTest, TheKeyIsTheCallersWhenEitherPartIsGiven) {
  const std::string archive = archive_testing::BuildArchive(WithListfile({{"a.txt", "some bytes"}})).bytes;
  // A block for a 128-byte modulus: long enough for a caller's key of that size, too short for the built-in one.
  const std::string shortBlock = archive + "NGIS" + std::string(128, '\x01');
  const std::vector<uint8_t> modulus(128, 0xC3), exponent = {0x01, 0x00, 0x01};
  struct Case {
    const char* name;
    const uint8_t* modulus;
    uint32_t modulusLength;
    const uint8_t* exponent;
    uint32_t exponentLength;
    uint32_t result;
  } cases[] = {
      {"neither: the built-in key finds no block of its size", nullptr, 0, nullptr, 0, kSignatureNotChecked},
      {"empty parts count as none", modulus.data(), 0, exponent.data(), 0, kSignatureNotChecked},
      {"modulus only: checked with it", modulus.data(), 128, nullptr, 0, kSignatureBad},
      // With no modulus the padded block would be empty and match any block: never good.
      {"exponent only", nullptr, 0, exponent.data(), 3, kSignatureBad},
      {"both", modulus.data(), 128, exponent.data(), 3, kSignatureBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchiveHandle handle = Open(folder_.Write("k" + std::to_string(made_++) + ".uvk", shortBlock));
    archive_testing::ClearErrorChain();
    // Reset after the open, so a 0 afterwards proves that a missing block sets no error, while a
    // bad signature does.
    SFileSetLastError(0);
    uint32_t result = 99;
    EXPECT_EQ(
        SFileAuthenticateArchiveEx(handle, &result, c.modulus, c.modulusLength, c.exponent, c.exponentLength, nullptr),
        false);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(SFileGetLastError(), c.result == kSignatureBad ? SFILE_ERROR_NOT_AUTHENTICATED : 0u);
  }
}

// A newly created archive that is still open is turned away before any block is looked for, even
// with a complete key.
TEST_F(StrongSignatureTest, AnArchiveWithChangesWaitingIsNotChecked) {
  const std::string path = folder_ / "new.uvk";
  ArchiveHandle handle = 0;
  ASSERT_TRUE(SFileCreateArchiveFile(path.c_str(), 1, 0, &handle, nullptr));
  const TestKey& key = Key();
  uint32_t result = 99;
  EXPECT_FALSE(
      SFileAuthenticateArchiveEx(handle, &result, key.modulus.data(), 256, key.publicExponent.data(), 4, nullptr));
  EXPECT_EQ(result, kSignatureNotChecked);
  // The close has to come before the file is read back, as the image to be signed is the finished
  // one.
  EXPECT_TRUE(SFileCloseArchive(handle));
  // Written and closed, the same archive signed afterwards passes.
  const std::string bytes = Corvanta::File::testing::ReadFileText(path);
  const ArchiveHandle reopened = Open(folder_.Write("signed.uvk", Signed(bytes, "")));
  EXPECT_TRUE(
      SFileAuthenticateArchiveEx(reopened, &result, key.modulus.data(), 256, key.publicExponent.data(), 4, nullptr));
  EXPECT_EQ(result, kSignatureGood);
}

TEST_F(StrongSignatureTest, TheSignedBytesRunFromTheHeaderNotFromTheFileStart) {
  archive_testing::ArchiveLayout layout = WithListfile({{"a.txt", std::string(70000, 'q')}});
  layout.prefix = std::string(1536, 'p');
  const archive_testing::BuiltArchive built = archive_testing::BuildArchive(layout);
  // With a header at offset 0 both digests below would be equal and the test would show nothing.
  ASSERT_GT(built.headerOffset, 0u);
  const std::string fromHeader = built.bytes.substr(built.headerOffset);
  uint8_t digest[20];
  // The same file is checked twice with different blocks: a digest from the header on passes, one
  // that includes the prefix fails.
  Sha1(fromHeader, digest);
  EXPECT_EQ(Check(built.bytes + SignatureBlock(digest), nullptr), kSignatureGood);
  Sha1(built.bytes, digest);
  EXPECT_EQ(Check(built.bytes + SignatureBlock(digest), nullptr), kSignatureBad);
}

}  // namespace
