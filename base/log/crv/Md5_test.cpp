/*
 * Compares digests with known answers and checks that cutting the input into pieces does not
 * change the result.
 */
#include "base/log/crv/Md5.h"

#include <string>

#include <gtest/gtest.h>

#include "base/log/crv/HexText.h"

namespace crv {
namespace {

std::string Hex(const uint8_t* digest) {
  // Two digits for each of the 16 bytes, without a terminator.
  char text[32];
  BytesToHex(digest, kMD5DigestSize, text);
  return std::string(text, 32);
}

// The test suite of RFC 1321.
TEST(Md5, KnownAnswers) {
  struct Case {
    const char* text;
    const char* digest;
  };
  // The 62-character row leaves no room for the 8 length bytes in its first block, so padding runs
  // into a second.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    uint8_t digest[kMD5DigestSize];
    MD5(digest, c.text);
    EXPECT_EQ(Hex(digest), c.digest) << c.text;
  }
}

TEST(Md5, SplitUpdatesMatchOneShot) {
  std::string data;
  // The values wrap at 256, and 1000 steps of 7 reach every byte value, zero included.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  uint8_t whole[kMD5DigestSize];
  MD5(whole, data.data(), data.size());
  // 63, 64 and 65 straddle the block size; 333 leaves a last piece of 1 byte.
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 333u}) {
    MD5Context context;
    MD5Init(&context);
    for (size_t at = 0; at < data.size(); at += step) {
      MD5Update(&context, data.data() + at, std::min(step, data.size() - at));
    }
    uint8_t split[kMD5DigestSize];
    MD5Final(&context, split);
    EXPECT_EQ(Hex(split), Hex(whole)) << step;
  }
}

}  // namespace
}  // namespace crv
