/*
 * Checks the ciphers, the keyed hash, the block stream and the key loading against known answers.
 * Fixed vectors pin the basic results, a separate Salsa20 implementation and a block builder
 * supply expected bytes for random data, and the wide Salsa20 paths are compared with the portable
 * one. The key file tests write small files to a temporary directory and load them back.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavo/encoding/Arc4.h"
#include "kavo/encoding/CryptStream.h"
#include "kavo/encoding/HmacMd5.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/encoding/Salsa20.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Bytes;

Bytes Hex(const std::string& hex) {
  Bytes b;
  // Two digits make one byte; the bound i + 1 drops an odd last digit instead of reading past the
  // end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return b;
}
// On an empty string b[0] is the terminator, so zero-length runs still pass a valid pointer.
uint8_t* U(Bytes& b) { return reinterpret_cast<uint8_t*>(&b[0]); }
const uint8_t* U(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

TEST(Salsa20Test, PublishedVectors) {
  // Set 1, vector 0 of the stream cipher project's Salsa20/20 vectors: key 80 00 .., IV 0.
  struct Case {
    unsigned bits;
    const char* first64;
  } cases[] = {
      {128,
       "4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f2b4f97e0ff16924a52df269515110a07f9e460bc65ef95d"
       "a58f740b7d1dbb0aa"},
      {256,
       "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c4"
       "61876af4d7ef1a117"},
  };
  for (const Case& c : cases) {
    uint8_t key[32] = {0x80};
    uint8_t nonce[8] = {};
    Salsa20 s;
    s.SetKey(key, c.bits);
    s.SetNonce(nonce);
    // Zero input comes out as the bare keystream, which is what the vectors list.
    Bytes data(64, '\0');
    s.Process(U(data), data.size());
    EXPECT_EQ(Hex(c.first64), data) << c.bits;
  }
}

constexpr Salsa20::Path kAllPaths[] = {Salsa20::Path::kPortable, Salsa20::Path::kAvx2, Salsa20::Path::kAvx512};

TEST(Salsa20Test, AgreesWithAnIndependentImplementationAtAnyOffset) {
  Bytes key = testing::RandomBytes(32, 1);
  uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes plain = testing::RandomBytes(5000, 2);
  for (Salsa20::Path path : kAllPaths) {
    // A path this processor cannot run is passed over, not failed.
    if (!Salsa20::Runs(path)) continue;
    // The offsets sit on and beside 64-byte block edges. The last is byte 3 of block 2^32, since
    // 2^38 / 64 = 2^32, so it needs the high word of the block counter.
    for (uint64_t offset : {0ull, 1ull, 60ull, 63ull, 64ull, 511ull, 4097ull, (1ull << 38) + 3}) {
      for (size_t length : {size_t(1), size_t(10), size_t(255), size_t(600), size_t(5000)}) {
        Bytes mine = plain.substr(0, length), theirs = mine;
        Salsa20 s(path);
        s.SetKey(U(key), 256);
        s.SetNonce(nonce);
        s.ProcessAt(U(mine), offset, mine.size());
        testing::Salsa20XorSodium(key, nonce, offset, theirs);
        EXPECT_EQ(theirs, mine) << Salsa20::PathName(path) << " " << offset << "+" << length;
      }
    }
  }
}

// The wide paths split a buffer into groups of blocks, a tail of whole blocks
// and a partial block in ways of their own; each must give the portable
// path's bytes and counter for any span: from every offset in the first
// block, and from each of the eight blocks before the counter's low word
// wraps around, so that its carry into the high word falls in every lane.
TEST(Salsa20Test, WidePathsMatchThePortableOneAtEveryLengthAndOffset) {
  constexpr size_t kLongest = 1100;
  std::vector<uint64_t> offsets;
  for (uint64_t lead = 0; lead < 64; ++lead) offsets.push_back(lead);
  for (uint64_t before = 1; before <= 8; ++before) {
    // For before = 1 and lead = 63 the span starts at the last byte of block 2^32 - 1, and the
    // next byte already needs the carry.
    for (uint64_t lead : {0, 1, 63}) offsets.push_back(((1ull << 32) - before) * 64 + lead);
  }
  Bytes key = testing::RandomBytes(16, 3);
  const uint8_t nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes plain = testing::RandomBytes(kLongest, 4);
  // A new cipher for each run keeps the counter left by one span out of the next.
  auto cipher = [&](Salsa20::Path path) {
    Salsa20 s(path);
    s.SetKey(U(key), 128);
    s.SetNonce(nonce);
    return s;
  };
  int ran = 0;
  for (Salsa20::Path path : kAllPaths) {
    if (path == Salsa20::Path::kPortable || !Salsa20::Runs(path)) continue;
    ++ran;
    for (uint64_t offset : offsets) {
      Bytes expected = plain;
      // One portable run at full length serves every shorter length, because a stream cipher's
      // output for a prefix is the prefix of its output.
      cipher(Salsa20::Path::kPortable).ProcessAt(U(expected), offset, expected.size());
      for (size_t length = 0; length <= kLongest; ++length) {
        Bytes got = plain.substr(0, length);
        Salsa20 s = cipher(path);
        s.ProcessAt(U(got), offset, length);
        if (got != expected.substr(0, length)) {
          ADD_FAILURE() << Salsa20::PathName(path) << " differs at offset " << offset << ", length " << length;
          // Stops at the first mismatch, as a broken path would otherwise report thousands of
          // them.
          return;
        }
        // The counter must end at the first block not yet touched, so a partial block counts as
        // used: offset 60 with length 10 ends at byte 70, and (70 + 63) / 64 = 2. An empty span
        // must not round up: offset 1 with length 0 stays at block 0.
        uint64_t end = length ? (offset + length + 63) / 64 : offset / 64;
        ASSERT_EQ(end, s.Counter()) << Salsa20::PathName(path) << " at offset " << offset << ", length " << length;
      }
    }
  }
  // Without a wide path nothing was compared, so the test reports a skip instead of a pass.
  if (!ran) GTEST_SKIP() << "this processor runs only the portable path";
}

TEST(Arc4Test, PublishedVectors) {
  // Keystream at offsets 0 and 16 for keys of 40, 64 and 128 bits.
  struct Case {
    const char* key;
    const char* stream;
  } cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const Case& c : cases) {
    Bytes key = Hex(c.key), data(32, '\0');
    Arc4 a;
    // Calls Schedule directly, so neither the MD5 derivation nor the keystream drop of Derive
    // takes part.
    a.Schedule(U(key), key.size());
    a.Process(U(data), data.size());
    EXPECT_EQ(Hex(c.stream), data) << c.key;
  }
}

TEST(HmacMd5Test, PublishedVectors) {
  struct Case {
    Bytes key, message;
    const char* digest;
  } cases[] = {
      {Bytes(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, '\xaa'), Bytes(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // The 80-byte keys are longer than MD5's 64-byte block, the case in which HMAC hashes the key
  // before using it.
  for (const Case& c : cases) {
    uint8_t out[16];
    HmacMd5(U(c.key), c.key.size(), U(c.message), c.message.size(), out);
    EXPECT_EQ(Hex(c.digest), Bytes(reinterpret_cast<char*>(out), 16)) << c.message;
  }
}

TEST(CryptStreamTest, BlocksEncryptAsTheFormatSays) {
  Bytes key(16, 'K'), plain = testing::RandomBytes(3000, 9);
  for (char cipher : {'S', 'A'}) {
    for (uint32_t index : {0u, 1u, 77u}) {
      // Cuts off the 18 bytes in front of the cipher text; the 4 and the 10 in the sum are the
      // lengths of "name" and of the IV.
      Bytes expected = testing::BlockE("name", "ivivivivXX", cipher, key, index, plain).substr(1 + 1 + 4 + 1 + 10 + 1);
      Bytes mine = plain;
      // The IV is longer than either cipher uses: CryptAt takes at most its first 8 bytes and
      // Derive its first 4. The constructor copies it, so the temporary may die after this
      // statement.
      CryptStream s(cipher == 'S' ? CryptStream::kSalsa20 : CryptStream::kArc4, U(Bytes("ivivivivXX")), 10, U(key), 16);
      s.SetBlockIndex(index);
      // Uneven pieces: Salsa20 by offset, ARC4 strictly in order.
      for (size_t pos = 0, step = 1; pos < mine.size(); pos += step, step = step * 3 + 1) {
        // Steps run 1, 4, 13, 40 and so on, so pieces start at 0, 1, 5, 18, 58; the last one
        // starts at 1636 and is cut to 1364 bytes.
        size_t n = std::min(step, mine.size() - pos);
        if (cipher == 'S')
          s.CryptAt(U(mine) + pos, pos, n);
        else
          s.CryptNext(U(mine) + pos, pos, n);
      }
      EXPECT_EQ(expected, mine) << cipher << index;
    }
  }
  // The block index enters the keystream: equal plain text, different cipher text.
  EXPECT_NE(testing::BlockE("n", "", 'S', key, 0, plain), testing::BlockE("n", "", 'S', key, 1, plain));
}

class PangolinKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/pangolinXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const Bytes& content) {
    std::ofstream(dir_ + "/" + name + ".pk", std::ios::binary) << content;
  }
  std::string dir_;
};

TEST_F(PangolinKeyFileTest, SizesAndChecks) {
  // An observer that does nothing stands in while loads fail on purpose; the nullptr at the end
  // takes it out again.
  encoding::SetLogObserverForTesting([](int, const char*, const std::string&) {});
  struct Case {
    const char* name;
    Bytes content;
    Error result;
  };
  Bytes k16 = testing::RandomBytes(16, 3), k32 = testing::RandomBytes(32, 4);
  // A good file holds a 16 or 32 byte key and the first four bytes of the key's MD5, 20 or 36
  // bytes in all. The lengths 19, 21 and 37 lie one byte off those sizes.
  std::vector<Case> cases = {
      {"k16", k16 + testing::Md5Of(k16).substr(0, 4), E_SUCCESS},
      {"k32", k32 + testing::Md5Of(k32).substr(0, 4), E_SUCCESS},
      {"broken", k16 + "\0\0\0\0", E_INVALID_PANGOLINKEY},
      {"len19", Bytes(19, 'x'), E_INVALID_PANGOLINKEY},
      {"len21", Bytes(21, 'x'), E_INVALID_PANGOLINKEY},
      {"len37", Bytes(37, 'x'), E_INVALID_PANGOLINKEY},
  };
  for (const Case& c : cases) {
    Write(c.name, c.content);
    PangolinKey key;
    EXPECT_EQ(c.result, LoadPangolinKey(c.name, dir_ + "/", key)) << c.name;
    EXPECT_EQ(c.result == E_SUCCESS, key.IsSet()) << c.name;
  }
  PangolinKey key;
  EXPECT_EQ(E_INVALID_PANGOLINKEY, LoadPangolinKey("missing", dir_, key));
  // An empty name is not an error, whereas a name without a file gives the same error as a
  // malformed file.
  EXPECT_EQ(E_SUCCESS, LoadPangolinKey("", dir_, key));
  encoding::SetLogObserverForTesting(nullptr);
}

TEST(PangolinKeyTest, RangeDecryptAtUnalignedOffsets) {
  Bytes k = testing::RandomBytes(32, 5), data = testing::RandomBytes(300, 6);
  PangolinKey key;
  key.Set(U(k), 32);
  Bytes nonceKey = testing::RandomBytes(16, 7);
  Key nk(nonceKey.data(), 16);
  Bytes whole = data;
  ASSERT_TRUE(key.Decrypt(U(whole), nk, 0, whole.size()));
  // Each slice decrypted alone must equal the same slice of the whole. The pair 60 and 10 crosses
  // the block edge at 64, and 199 and 101 ends exactly at byte 300.
  for (auto [offset, length] : {std::pair<size_t, size_t>{60, 10}, {1, 200}, {64, 64}, {199, 101}}) {
    Bytes part = data.substr(offset, length);
    ASSERT_TRUE(key.Decrypt(U(part), nk, offset, part.size()));
    EXPECT_EQ(whole.substr(offset, length), part) << offset;
  }
  Bytes oracle = data;
  // The last 8 bytes of the 16-byte nonce key are the Salsa20 nonce.
  testing::Salsa20XorSodium(k, U(nonceKey) + 8, 0, oracle);
  EXPECT_EQ(oracle, whole);

  Key shortKey(nonceKey.data(), 7);
  EXPECT_FALSE(key.Decrypt(U(whole), shortKey, 0, 1)) << "a nonce key under 8 bytes is refused";
  // Refused are a single byte and 32 characters that are not hex; 64 hex digits give a 32-byte
  // key.
  EXPECT_FALSE(ParsePangolinKeyHex("00").IsSet());
  EXPECT_FALSE(ParsePangolinKeyHex(std::string(32, 'g')).IsSet());
  EXPECT_TRUE(ParsePangolinKeyHex(std::string(64, 'A')).IsSet());
}

}  // namespace
}  // namespace kavo
