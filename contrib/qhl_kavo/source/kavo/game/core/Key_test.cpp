/*
 * Exercises a key of up to 23 bytes: parsing from hex, printing as hex or as a CDN path, and
 * ordering. Sizes count bytes, at two hex digits each. Some output buffers are filled with X
 * beforehand so that a missing terminator or a stray write shows.
 */
#include "kavo/Key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kavo {
namespace {

Key K(std::initializer_list<uint8_t> b) { return Key(std::data(b), b.size()); }

TEST(KeyTest, HexRoundTripOfContentKey) {
  const char* hex = "0123456789abcdefFEDCBA9876543210";
  Key key = Key::FromHex(hex);
  ASSERT_EQ(key.size, 16);
  char out[48];
  EXPECT_STREQ(key.ToHex(out), "0123456789abcdeffedcba9876543210");
  // 32 digits plus the six characters of the "01/23/" prefix.
  EXPECT_EQ(key.CdnPathLength(), 38);
}

// The longest accepted text is 46 digits, or 23 bytes; 47 is odd and 48 is too long.
TEST(KeyTest, FromHexRefusesAndLeavesEmptyKey) {
  const std::string d47(47, 'a'), d46(46, 'a'), d48(48, 'a');
  struct Case {
    std::string text;
    int size;
  } cases[] = {
      {"", 0}, {"0g", 0}, {"abc", 0}, {d48, 0}, {d47, 0}, {d46, 23}, {"5a", 1}, {"AbCd", 2},
  };
  for (const auto& c : cases) {
    Key key = Key::FromHex(c.text.c_str());
    EXPECT_EQ(key.size, c.size) << c.text;
    if (c.size == 0) {
      const Key empty;
      // Compares the whole object, so bytes parsed before the bad digit must not stay behind.
      EXPECT_EQ(std::memcmp(&key, &empty, sizeof key), 0);
    }
  }
}

// The result counts the digits consumed, twice the new size, and 0 means no key. Text after the
// run is allowed.
TEST(KeyTest, ParseHexPrefix) {
  const std::string k32 = std::string(32, 'f') + " rest";
  struct Case {
    std::string text;
    size_t max;
    int ret;
    int size;
  } cases[] = {
      {"abc", 100, 0, 0},
      {k32, 100, 32, 16},
      {std::string(48, '1'), 100, 0, 0},  // over-long run: no shorter prefix is taken
      {std::string(46, '1') + "zz", 100, 46, 23},
      {"abcd", 3, 0, 0},  // the limit makes the run odd
      {"abcd", 2, 2, 1},
      {"", 10, 0, 0},
  };
  for (const auto& c : cases) {
    Key key;
    EXPECT_EQ(Key::ParseHexPrefix(key, c.text.c_str(), c.max), c.ret) << c.text;
    EXPECT_EQ(key.size, c.size) << c.text;
  }
}

TEST(KeyTest, ParseHexPrefixLeavesBytesPastNewSize) {
  Key key = K({1, 2, 3, 4});
  EXPECT_EQ(Key::ParseHexPrefix(key, "ff", 2), 2);
  EXPECT_EQ(key.size, 1);
  EXPECT_EQ(key.bytes[1], 2);  // documented: callers parse into an empty key
}

TEST(KeyTest, ToHexBoundedCutsAtWholeBytes) {
  Key key = K({0xab, 0xcd, 0xef});
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  // Four digits and the terminator fill five of the six places. Half a byte is not written, so the
  // sixth keeps its X.
  EXPECT_STREQ(key.ToHexBounded(buf, 6), "abcd");
  EXPECT_EQ(buf[5], 'X');
  EXPECT_STREQ(key.ToHexBounded(buf, 1), "");
  EXPECT_STREQ(key.ToHexBounded(buf, 8), "abcdef");
}

TEST(KeyTest, CdnPathForms) {
  struct Case {
    Key key;
    size_t length;
    const char* text;
  } cases[] = {
      {Key(), 64, "00/00/"},
      {K({0x5a}), 64, "5a/00/5a"},
      {K({0x3f, 0xc4, 0x01}), 64, "3f/c4/3fc401"},
      {K({0x3f, 0xc4, 0x01}), 10, "3f/c4/3f"},  // cut after a whole byte
      {K({0x3f, 0xc4, 0x01}), 7, "3f/c4/"},
      {K({0x3f, 0xc4, 0x01}), 6, ""},
  };
  for (const auto& c : cases) {
    char buf[64];
    std::memset(buf, 'X', sizeof buf);
    // The result is the uncut length whatever the room: 12 for 3fc401, even when a length of 6
    // leaves an empty string.
    EXPECT_EQ(c.key.ToCdnPath(buf, c.length), 2 * c.key.size + 6);
    EXPECT_STREQ(buf, c.text);
    EXPECT_LT(std::strlen(buf), c.length);
  }
}

// Bytes decide first, and where one key is a prefix of the other the shorter comes first.
TEST(KeyTest, OrderPutsPrefixFirst) {
  Key k0102 = K({1, 2}), k010200 = K({1, 2, 0}), k0103 = K({1, 3});
  EXPECT_TRUE(k0102 < k010200);
  EXPECT_TRUE(k0102 < k0103);
  EXPECT_TRUE(k010200 < k0103);
  EXPECT_FALSE(k0103 < k0102);
  EXPECT_TRUE(Key() < k0102);
  EXPECT_FALSE(Key() < Key());
  EXPECT_TRUE(KeyLess()(Key(), K({0})));
  EXPECT_NE(k0102, k010200);
  EXPECT_EQ(k0102, K({1, 2}));
}

TEST(KeyDeathTest, OversizedKeyAborts) {
  uint8_t big[24] = {};
  EXPECT_DEATH(Key(big, 24), "");
}

TEST(KeyTest, AppendKeyHex) {
  std::string s = "k=";
  AppendKeyHex(s, K({0x00, 0xff}));
  EXPECT_EQ(s, "k=00ff");
}

}  // namespace
}  // namespace kavo
