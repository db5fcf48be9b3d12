/*
 * Checks the MD5 and SHA-1 code against published digests, against itself and, for SHA-1, against
 * libcrypto. The same bytes go through the one-shot calls and through init, update and final in
 * uneven pieces, and the digest must not depend on the split. Digests are compared as hex text, so
 * a failure prints something readable. The hex helpers are tested at their edges: buffer size,
 * masking and characters that are no digit.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/hash/MD5OfString.h"
#include "base/hash/SHA1.h"
#include "base/hash/internal/SHA1Transform.h"

namespace Corvanta::Hash {
namespace {

// DigestToHex takes 16 bytes and a SHA-1 digest has 20, so this helper accepts any length.
// HexDigit keeps the low four bits, so 0xab gives 'A' from the shifted byte and 'B' from the
// unshifted one.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += HexDigit(p[i] >> 4);
    s += HexDigit(p[i]);
  }
  return s;
}

// The RFC 1321 test suite, digests in the upper case DigestToHex writes.
const struct {
  std::string text;
  const char* md5;
} kMd5Suite[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(MD5, ReproducesTheReferenceSuiteInBothImplementations) {
  for (const auto& c : kMd5Suite) {
    SCOPED_TRACE(c.text);
    char hex[33];
    // 33 is the smallest size accepted: 32 digits and the terminator.
    ASSERT_TRUE(DigestToHex(MD5String(c.text.c_str()).data(), hex, sizeof hex));
    EXPECT_STREQ(hex, c.md5);
    uint8_t other[16];
    MD5OfString(other, c.text.c_str());
    ASSERT_TRUE(DigestToHex(other, hex, sizeof hex));
    EXPECT_STREQ(hex, c.md5);
  }
  // Null is replaced by the empty text, so both sides are the first digest of the suite.
  EXPECT_EQ(MD5String(nullptr), MD5String(""));
}

// Odd piece sizes cross every block boundary, and the data starts off any
// 4-byte alignment.
TEST(MD5, SplitAndUnalignedInputGivesTheOneShotDigest) {
  std::vector<uint8_t> storage(5000 + 3);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = uint8_t(i * 131 + 7);
  const uint8_t* data = storage.data() + 3;
  const size_t length = 5000;

  MD5Digest oneShot = MD5(data, length);
  uint8_t setup[16];
  MD5OfString(setup, data, length);
  EXPECT_EQ(Hex(oneShot.data(), 16), Hex(setup, 16));

  // After 1 and 3 bytes, 4 are waiting; 63 more make 67, which completes a block and leaves 3. The
  // 0 checks that an empty update changes nothing.
  const size_t pieces[] = {1, 3, 63, 64, 65, 7, 0, 127, 200};
  MD5Context ctx;
  MD5Init(&ctx);
  size_t at = 0;
  for (size_t i = 0; at < length; ++i) {
    // The last piece is cut to what is left: nine passes over the list take 4770 bytes and the
    // tenth reaches 4973, so its 127 shrinks to 27.
    size_t n = std::min(pieces[i % std::size(pieces)], length - at);
    MD5Update(&ctx, data + at, n);
    at += n;
  }
  uint8_t split[16];
  MD5Final(&ctx, split);
  EXPECT_EQ(Hex(split, 16), Hex(oneShot.data(), 16));

  // MD5Final cleared the context, so it needs MD5Init before reuse. The null update adds nothing,
  // which leaves the 14 bytes of "message digest" from the suite.
  MD5Init(&ctx);
  MD5UpdateString(&ctx, "message ");
  MD5UpdateString(&ctx, nullptr);
  MD5UpdateString(&ctx, "digest");
  MD5Final(&ctx, split);
  EXPECT_EQ(Hex(split, 16), "F96B697D7CB7938D525A2F31AAF161D0");
}

TEST(SHA1, ReproducesTheFipsExamples) {
  const struct {
    // A std::string lets the million-character case be built in the table.
    std::string text;
    const char* sha1;
  } cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    uint8_t digest[20];
    SHA1String(digest, c.text.c_str());
    EXPECT_EQ(Hex(digest, 20), c.sha1);

    // The same bytes fed in uneven, unaligned pieces.
    SHA1Context ctx;
    SHA1Init(&ctx);
    size_t at = 0, step = 1;
    while (at < c.text.size()) {
      size_t n = std::min(step, c.text.size() - at);
      SHA1Update(&ctx, c.text.data() + at, n);
      at += n;
      // Steps run 1, 8, 57, 61, 89 and so on. The + 1 keeps them within 1..113, so the loop always
      // advances.
      step = step * 7 % 113 + 1;
    }
    SHA1Final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 20), c.sha1);
  }
}

TEST(SHA1, BothBlockTransformsAgreeWithLibcrypto) {
  // The instruction transform is called directly below, so a processor without it leaves the test
  // here, before the libcrypto comparison too.
  if (!internal::SHA1ShaInstructionsAvailable()) GTEST_SKIP() << "this processor has no SHA instructions";
  // A fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 random(20261219);
  std::vector<uint8_t> data(64 * 300);
  for (auto& b : data) b = uint8_t(random());
  for (size_t blocks : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{300}}) {
    SCOPED_TRACE(blocks);
    uint32_t portable[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint32_t instructions[5];
    // Both transforms update their state in place, so each gets its own copy of the same start
    // values.
    std::memcpy(instructions, portable, sizeof portable);
    internal::SHA1TransformPortable(portable, data.data(), blocks);
    internal::SHA1TransformShaInstructions(instructions, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(portable, instructions, sizeof portable));
  }
  // Whole digests, padding included, against an implementation of its own.
  for (size_t length : {size_t{0}, size_t{55}, size_t{56}, size_t{64}, size_t{119}, size_t{1000}, data.size()}) {
    // 55 bytes plus the 0x80 marker and 8 length bytes fill one block exactly, 56 spill into a
    // second, and 119 fill two.
    SCOPED_TRACE(length);
    uint8_t ours[20], theirs[20];
    SHA1(ours, data.data(), length);
    unsigned theirsLength = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), length, theirs, &theirsLength, EVP_sha1(), nullptr));
    EXPECT_EQ(Hex(ours, 20), Hex(theirs, 20));
  }
}

TEST(DigestToHex, NeedsRoomForTheTerminator) {
  const uint8_t digest[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  char buffer[34];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_FALSE(DigestToHex(digest, buffer, 32));
  EXPECT_EQ(buffer[0], '#');
  EXPECT_TRUE(DigestToHex(digest, buffer, 33));
  EXPECT_STREQ(buffer, "0123456789ABCDEFFEDCBA9876543210");
  // Index 33 lies just past the terminator at 32 and must keep its fill.
  EXPECT_EQ(buffer[33], '#');
}

TEST(Hex, DigitsAndValues) {
  // 0x3a & 15 is 10, so the upper bits are ignored.
  EXPECT_EQ(HexDigit(0x3a), 'A');
  EXPECT_EQ(HexDigit(0x7), '7');
  const struct {
    char c;
    unsigned v;
  } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'F', 15}, {'g', 0}, {' ', 0}, {'\xff', 0}};
  // Where char is signed, '\xff' is negative; it misses all three digit ranges and gives 0.
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.v) << c.c;
}

}  // namespace
}  // namespace Corvanta::Hash
