/*
 * Checks unpacking against blocks built without the library's own encoders. zlib and bzip2 are
 * called directly and sparse streams are assembled by hand, so an encoder and decoder sharing the
 * same mistake could not hide it. One sample text feeds the round-trip and output-limit tests
 * through a common case table. The remaining tests use small literal blocks for stored data,
 * reported errors and the sparse token rules.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "archive/compression/SComp.h"
#include "archive/testsupport/ErrorText.h"
#include "base/string/BigEndian.h"

namespace {

using System_SComp::Decompress;

// compressBound gives the worst-case size, and compress2 then lowers room to the length really
// used, to which the string is cut.
std::string Zlib(const std::string& plain) {
  uLongf room = compressBound(plain.size());
  std::string out(room, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &room, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6);
  out.resize(room);
  return out;
}

// One percent plus 600 bytes is the margin bzip2 asks for so that the one-shot call cannot run out
// of room.
std::string Bzip2(const std::string& plain) {
  unsigned int room = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 600);
  std::string out(room, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &room, const_cast<char*>(plain.data()), plain.size(), 9, 0, 0);
  out.resize(room);
  return out;
}

std::string BigEndian32(uint32_t v) {
  std::string out;
  Corvanta::BigEndian::Append(out, v, 4);
  return out;
}

// A sparse stream written by hand from the token rules.
std::string SparseOf(const std::string& plain) {
  std::string out = BigEndian32(static_cast<uint32_t>(plain.size()));
  size_t i = 0;
  while (i < plain.size()) {
    size_t zeros = 0;
    while (i + zeros < plain.size() && plain[i + zeros] == 0 && zeros < 130) ++zeros;
    // A zero run needs at least 3 bytes, and its token holds the length less 3: 40 zeros become
    // 0x25, and the limit of 130 becomes 0x7f.
    if (zeros >= 3) {
      out.push_back(static_cast<char>(zeros - 3));
      i += zeros;
      continue;
    }
    // Starts at 1 so that one or two zeros, too few for a run, still go out as literals. For a, 0,
    // 0, b the tokens are 80 61, then 80 00, then 81 00 62.
    size_t literal = 1;
    while (i + literal < plain.size() && literal < 128 && plain[i + literal] != 0) ++literal;
    out.push_back(static_cast<char>(0x80 | (literal - 1)));
    out.append(plain, i, literal);
    i += literal;
  }
  return out;
}

// Mixes 429 runs of 40 zeros with short text, 32586 bytes in all, so that both the sparse stage
// and the general compressors have something to shrink.
std::string Sample() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += (i % 7 == 0) ? std::string(40, '\0') : std::string("text-") + char('a' + i % 26);
  return s;
}

struct MethodCase {
  const char* what;
  std::string block;
};

// The plain text as a block of each method the library builds.
std::vector<MethodCase> MethodCases(const std::string& plain) {
  return {
      {"zlib", "\x02" + Zlib(plain)},
      {"bzip2", "\x10" + Bzip2(plain)},
      {"sparse", "\x20" + SparseOf(plain)},
      {"sparse then zlib", "\x22" + Zlib(SparseOf(plain))},
      {"sparse then bzip2", "\x30" + Bzip2(SparseOf(plain))},
  };
}

TEST(Decompress, EveryBuiltMethodRestoresItsInput) {
  const std::string plain = Sample();
  for (const MethodCase& c : MethodCases(plain)) {
    // A block as long as the plain text would be taken as stored and its decoder never run.
    ASSERT_LT(c.block.size(), plain.size()) << c.what;
    std::vector<uint8_t> out(plain.size());
    uint32_t length = static_cast<uint32_t>(plain.size());
    ASSERT_TRUE(Decompress(out.data(), &length, c.block.data(), static_cast<uint32_t>(c.block.size()))) << c.what;
    EXPECT_EQ(length, plain.size()) << c.what;
    EXPECT_EQ(std::string(out.begin(), out.end()), plain) << c.what;
    // In place: the block at the front of the output buffer.
    std::vector<uint8_t> same(plain.size());
    // One-stage methods must copy the payload aside here, while two-stage ones pass through
    // scratch anyway.
    std::copy(c.block.begin(), c.block.end(), same.begin());
    length = static_cast<uint32_t>(plain.size());
    ASSERT_TRUE(Decompress(same.data(), &length, same.data(), static_cast<uint32_t>(c.block.size()))) << c.what;
    EXPECT_EQ(std::string(same.begin(), same.end()), plain) << c.what;
  }
}

// A block that claims more than the caller expects never writes past it.
TEST(Decompress, OutputNeverPassesTheExpectedLength) {
  const std::string plain = Sample();
  for (const MethodCase& c : MethodCases(plain)) {
    // Half the sample is 16293 bytes, and the sparse block, at 16289 with its method byte, only
    // just stays below it. A longer text part in Sample would make the sparse case drop out
    // unnoticed.
    const uint32_t expected = static_cast<uint32_t>(plain.size() / 2);
    // The buffer is really twice the stated size, so an overrun shows up as a changed 0xEE byte
    // instead of corrupting memory.
    std::vector<uint8_t> out(plain.size(), 0xEE);
    uint32_t length = expected;
    // At or above the expected length, Decompress takes the stored or size-error path and no
    // decoder is tested.
    if (c.block.size() >= expected) continue;
    EXPECT_FALSE(Decompress(out.data(), &length, c.block.data(), static_cast<uint32_t>(c.block.size()))) << c.what;
    for (size_t i = expected; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.what << " byte " << i;
  }
}

// The block begins with the zlib method byte, but its length equals the expected one, so that byte
// must come back as data.
TEST(Decompress, StoredBlockIsCopiedWhateverItsFirstByte) {
  const std::string block = "\x02stored bytes";
  std::string out(block.size(), '\0');
  uint32_t length = static_cast<uint32_t>(block.size());
  ASSERT_TRUE(Decompress(out.data(), &length, block.data(), length));
  EXPECT_EQ(out, block);
}

TEST(Decompress, SizeErrorsAndUnknownMethodsAreReported) {
  archive_testing::ClearErrorChain();
  char out[16];
  uint32_t length = 16;
  EXPECT_FALSE(Decompress(out, &length, "x", 0));
  EXPECT_EQ(archive_testing::NewestErrorCode(), 87);
  // rfind with position 0 tests for a prefix. The last number in the message is left open.
  EXPECT_EQ(archive_testing::NewestErrorText().rfind("Decompress - size error 16 0 ", 0), 0u);
  EXPECT_FALSE(Decompress(out, &length, "0123456789abcdefg", 17));
  EXPECT_EQ(archive_testing::NewestErrorCode(), 87);
  // Five bytes pass the size checks against 16, so the failure can only come from the unknown
  // method byte.
  EXPECT_FALSE(Decompress(out, &length, "\x77rest", 5));
  EXPECT_EQ(archive_testing::NewestErrorCode(), 0x77);
  EXPECT_EQ(archive_testing::NewestErrorText(), "System_SComp::Decompress - Unrecognized Compression Type");
  // A corrupt payload fails quietly.
  EXPECT_FALSE(Decompress(out, &length, "\x02garbage", 8));
}

TEST(SparseDecompress, TokensAreCutToTheDeclaredLength) {
  // Literals are split after some hex escapes because the letters a to f would otherwise be read
  // as further digits of the escape.
  struct Case {
    const char* what;
    std::string stream;
    std::string plain;
    bool ok;
  } cases[] = {
      {"literal run",
       BigEndian32(3) + "\x82"
                        "abc",
       "abc", true},
      {"zero run", BigEndian32(5) + std::string(1, '\x02'), std::string(5, '\0'), true},
      {"zero run cut", BigEndian32(2) + std::string(1, '\x7f'), std::string(2, '\0'), true},
      {"literal cut",
       BigEndian32(2) + "\x83"
                        "abcd",
       "ab", true},
      {"tokens end early",
       BigEndian32(6) + "\x81"
                        "xy",
       std::string("xy") + std::string(4, '\0'), true},
      {"literal past the input",
       BigEndian32(5) + "\x84"
                        "ab",
       "", false},
      {"length above the room",
       BigEndian32(100) + "\x80"
                          "a",
       "", false},
      {"too short", BigEndian32(0), "", false},
  };
  for (const Case& c : cases) {
    // The 0x55 fill proves that zeros are really written, including the four after the tokens end
    // early: a decoder that skipped them would leave 0x55 behind.
    std::string out(16, '\x55');
    uint32_t length = 16;
    EXPECT_EQ(
        System_SComp::SparseDecompress(out.data(), &length, c.stream.data(), static_cast<uint32_t>(c.stream.size())),
        c.ok)
        << c.what;
    // After a failure, neither the length nor the buffer contents are checked.
    if (c.ok) {
      EXPECT_EQ(length, c.plain.size()) << c.what;
      EXPECT_EQ(out.substr(0, length), c.plain) << c.what;
    }
  }
}

}  // namespace
