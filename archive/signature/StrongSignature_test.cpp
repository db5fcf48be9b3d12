#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "archive/testsupport/ApiFixture.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/signature/SignatureKey.h"
#include "archive/signature/StrongSignature.h"
#include "base/hash/SHA1.h"

namespace {

using archive_api_testing::ApiTest;
using archive_api_testing::WithListfile;

struct TestKey {
    std::vector<uint8_t> modulus, publicExponent, privateExponent;
};

std::vector<uint8_t> LittleEndian(EVP_PKEY* key, const char* name, size_t size) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    std::vector<uint8_t> bytes(size);
    BN_bn2lebinpad(value, bytes.data(), static_cast<int>(size));
    BN_free(value);
    return bytes;
}

// One 2048-bit key for the whole test binary, made by the test.
const TestKey& Key() {
    static const TestKey key = [] {
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        TestKey made{LittleEndian(pkey, OSSL_PKEY_PARAM_RSA_N, 256), LittleEndian(pkey, OSSL_PKEY_PARAM_RSA_E, 4),
                     LittleEndian(pkey, OSSL_PKEY_PARAM_RSA_D, 256)};
        EVP_PKEY_free(pkey);
        return made;
    }();
    return key;
}

std::string Signed(const std::string& archive, const std::string& text) {
    Corvanta::Hash::SHA1Context sha;
    Corvanta::Hash::SHA1Init(&sha);
    Corvanta::Hash::SHA1Update(&sha, archive.data(), archive.size());
    Corvanta::Hash::SHA1Update(&sha, text.data(), text.size());
    uint8_t digest[20];
    Corvanta::Hash::SHA1Final(&sha, digest);
    std::string block(260, '\0');
    const TestKey& key = Key();
    EXPECT_TRUE(SFileSignBuffer(digest, key.modulus.data(), 256, key.privateExponent.data(), 256,
                                reinterpret_cast<uint8_t*>(block.data())));
    return archive + block;
}

class StrongSignatureTest : public ApiTest {
protected:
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
    archive_testing::ClearErrorChain();
    EXPECT_EQ(Check(Signed(archive, "salt"), "pepper"), kSignatureBad);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_AUTHENTICATED);
    EXPECT_TRUE(archive_testing::ChainHolds("SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED"));
    for (size_t at : {size_t{50}, archive.size() / 2, archive.size() - 1}) {
        std::string changed = Signed(archive, "");
        changed[at] ^= 0x01;
        EXPECT_EQ(Check(changed, nullptr), kSignatureBad) << at;
    }
    std::string badMagic = Signed(archive, "");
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
    ASSERT_TRUE(SetArchiveSigningKey(keyed, key.publicExponent.data(), 4, key.modulus.data(), 256,
                                     key.privateExponent.data(), 256, "test key"));
    const SignatureKey* held = GetArchivePtr(keyed, false)->signatureKey;
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(text(held->first.Data(), held->first.Length()), bytesOf(key.publicExponent));
    EXPECT_EQ(text(held->second.Data(), held->second.Length()), bytesOf(key.modulus));
    EXPECT_EQ(text(held->third.Data(), held->third.Length()), bytesOf(key.privateExponent));
    EXPECT_EQ(held->name, "test key");
    // Another key replaces it in the same record, parts beyond their inline room included.
    const std::vector<uint8_t> longer(300, 0x5A);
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
    std::string signedData = data + block;
    const auto* bytes = reinterpret_cast<const uint8_t*>(signedData.data());
    EXPECT_TRUE(SFileVerifyBufferSignature(bytes, signedData.size(), key.modulus.data(), 256,
                                           key.publicExponent.data(), 4));
    signedData[0] ^= 1;
    EXPECT_FALSE(SFileVerifyBufferSignature(bytes, signedData.size(), key.modulus.data(), 256,
                                            key.publicExponent.data(), 4));
    EXPECT_FALSE(SFileVerifyBufferSignature(bytes, 100, key.modulus.data(), 256, key.publicExponent.data(), 4));
}

}  // namespace
