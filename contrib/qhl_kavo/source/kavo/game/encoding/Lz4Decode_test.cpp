/*
 * Checks the raw LZ4 block decoder and the stream decoder built on it. Block tests compress data
 * with liblz4 or spell out broken blocks by hand, then look at the returned length, the consumed
 * count and the bytes. Stream tests go through the public Decompressor calls and tell failures
 * apart by their log lines, which an observer installed for the duration of one decode collects.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include "kavo/encoding/Decompressor.h"
#include "kavo/game/encoding/Lz4Block.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"

namespace kavo {
namespace {

using testing::Bytes;

TEST(Lz4BlockTest, ReportsWhereABlockEndsInsideLongerInput) {
  Bytes plain = testing::CompressibleBytes(5000, 4);
  Bytes packed(size_t(LZ4_compressBound(5000)), '\0');
  int n = LZ4_compress_default(plain.data(), &packed[0], 5000, int(packed.size()));
  packed.resize(size_t(n));
  // A raw block carries no length, so the decoder has to stop by itself once 5000 bytes are out;
  // consumed must then be n, without the trailing text.
  Bytes input = packed + "trailing bytes of the next block";
  // The 32 extra bytes are the slack the decoder asks for before it uses fixed-size copies.
  Bytes out(5000 + 32, '\0');
  size_t consumed = 0;
  EXPECT_EQ(5000,
            encoding::Lz4DecodeBlock(reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                     reinterpret_cast<uint8_t*>(&out[0]), 5000, out.size(), nullptr, 0, &consumed));
  EXPECT_EQ(size_t(n), consumed);
  EXPECT_EQ(plain, out.substr(0, 5000));
}

TEST(Lz4BlockTest, MalformedBlocksStayInBounds) {
  struct Case {
    const char* name;
    // Explicit lengths keep zero bytes inside a block. The literals are split because a hex escape
    // would otherwise swallow following letters such as the "ab" after \x50.
    Bytes block;
    size_t expected;
  } cases[] = {
      {"empty input", "", 10},
      {"literal run past the input",
       Bytes("\x50"
             "ab",
             3),
       10},
      {"literal run past the output",
       Bytes("\x50"
             "abcde",
             6),
       3},
      {"match before the start",
       Bytes("\x11"
             "a\x05\x00",
             4),
       10},
      {"zero offset",
       Bytes("\x11"
             "a\x00\x00",
             4),
       10},
      {"match past the output",
       Bytes("\x1f"
             "a\x01\x00\xff\xff",
             6),
       10},
      {"missing offset",
       Bytes("\x11"
             "a",
             2),
       10},
      {"endless length bytes", Bytes("\xf0\xff\xff", 3), 100000},
  };
  for (const Case& c : cases) {
    Bytes out(c.expected + 32, '\0');
    size_t consumed = 0;
    int r =
        encoding::Lz4DecodeBlock(reinterpret_cast<const uint8_t*>(c.block.data()), c.block.size(),
                                 reinterpret_cast<uint8_t*>(&out[0]), c.expected, out.size(), nullptr, 0, &consumed);
    // A short result is allowed besides an error. "missing offset" yields its one literal and then
    // runs out of input, which the decoder treats as a final run, returning 1 of 10. "endless
    // length bytes" adds up to 15 + 255 + 255 and fails when the input ends.
    EXPECT_TRUE(r < 0 || size_t(r) < c.expected) << c.name;
    EXPECT_LE(consumed, c.block.size()) << c.name;
  }
}

// Data whose matches are of every distance from 1 to 40 (runs of short patterns overlap the bytes being
// written), long and short, and, in the second block, reach back into the first.
TEST(Lz4BlockTest, MatchesOfEveryDistanceAndIntoTheHistory) {
  std::string plain;
  uint32_t seed = 7;
  // The comma operator updates seed and returns its upper 16 bits, as the low bits of such a
  // generator repeat quickly. The fixed seed gives the same data on every run.
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 16; };
  while (plain.size() < 200000) {
    // repeat counts bytes, not whole patterns: distance 3 and repeat 7 append "abcabca" for the
    // pattern "abc".
    size_t distance = 1 + next() % 40, repeat = 1 + next() % 300;
    std::string pattern;
    for (size_t i = 0; i < distance; ++i) pattern += char('a' + next() % 26);
    for (size_t i = 0; i < repeat && plain.size() < 200000; ++i) plain += pattern[i % distance];
    for (size_t i = 0, n = next() % 20; i < n; ++i) plain += char(next());
  }
  // The random bytes may overshoot the loop's limit, so the length is cut back to make two blocks
  // of exactly 100000.
  plain.resize(200000);
  const size_t half = plain.size() / 2;
  // Across the boundary: a run of period 7 (a match that starts in the history and goes on in the
  // block itself), then a copy of bytes from far back in the first block.
  for (size_t i = half - 300; i < half + 300; ++i) plain[i] = char('p' + i % 7);
  // The source lies 5300 bytes back, within the 65535 that an LZ4 offset can express.
  plain.replace(half + 300, 1000, plain, half - 5000, 1000);
  // One stream compresses both halves, so matches in the second may refer to the first. plain must
  // stay unchanged in place meanwhile.
  LZ4_stream_t* stream = LZ4_createStream();
  std::string packed[2];
  for (int b = 0; b < 2; ++b) {
    packed[b].resize(size_t(LZ4_compressBound(int(half))));
    int n =
        LZ4_compress_fast_continue(stream, plain.data() + b * half, &packed[b][0], int(half), int(packed[b].size()), 1);
    ASSERT_GT(n, 0);
    packed[b].resize(size_t(n));
  }
  LZ4_freeStream(stream);
  // The spare 64 bytes give the second block its slack; the first may spill into the second's
  // area, which is written afterwards.
  std::string out(plain.size() + 64, '\0');
  for (int b = 0; b < 2; ++b) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(&out[0]) + b * half;
    // The first block decodes with no history; the second sees the first as its history, at the
    // boundary of the output buffer and, on the second pass, copied apart.
    size_t consumed = 0;
    // For b = 1 the history ends exactly at dst, so the decoder treats both as one stretch of
    // memory.
    EXPECT_EQ(int(half),
              encoding::Lz4DecodeBlock(reinterpret_cast<const uint8_t*>(packed[b].data()), packed[b].size(), dst, half,
                                       out.size() - b * half, b ? dst - half : nullptr, b ? half : 0, &consumed));
    EXPECT_EQ(packed[b].size(), consumed);
  }
  EXPECT_TRUE(plain == out.substr(0, plain.size()));

  // With the history in another string, a match crossing the boundary must be copied in two parts,
  // first from history and then from second.
  std::string history = plain.substr(0, half), second(half + 32, '\0');
  size_t consumed = 0;
  EXPECT_EQ(int(half), encoding::Lz4DecodeBlock(reinterpret_cast<const uint8_t*>(packed[1].data()), packed[1].size(),
                                                reinterpret_cast<uint8_t*>(&second[0]), half, second.size(),
                                                reinterpret_cast<const uint8_t*>(history.data()), half, &consumed));
  EXPECT_TRUE(plain.substr(half) == second.substr(0, half));
}

// Decodes the stream in a single call marked as the end of input, and appends the log lines to
// *log. The observer holds that pointer, so it is removed before returning.
Error DecodeStream(const Bytes& stream, std::string* log) {
  encoding::SetLogObserverForTesting([log](int, const char*, const std::string& t) { *log += t + "\n"; });
  Decompressor* d = AcquireDecompressor(kDecompressLz4);
  Bytes out(1 << 20, '\0');
  size_t in = stream.size(), room = out.size();
  Error e = Decompress(d, reinterpret_cast<const uint8_t*>(stream.data()), &in, reinterpret_cast<uint8_t*>(&out[0]),
                       &room, kDecompressEndOfInput);
  ReleaseDecompressor(d);
  encoding::SetLogObserverForTesting(nullptr);
  return e;
}

TEST(Lz4StreamTest, HeaderChecks) {
  // The eight size bytes are big-endian 0x1000, a total of 4096.
  auto header = [](int version, int shift) {
    Bytes h(1, char(version));
    h += Bytes("\0\0\0\0\0\0\x10\0", 8);
    h += char(shift);
    return h + Bytes(40, '\0');
  };
  struct Case {
    Bytes stream;
    const char* line;
  } cases[] = {
      {header(2, 16), "unsupported LZ4 stream version 2"}, {header(1, 9), "invalid LZ4 block size 512"},
      {header(1, 17), "invalid LZ4 block size 131072"},    {header(1, 32), "invalid LZ4 block size shift value 32"},
      {Bytes("\x01\0\0", 3), "truncated LZ4 stream"},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(E_DATA_ERROR, DecodeStream(c.stream, &log));
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
  }
}

TEST(Lz4StreamTest, ShortBlockBeforeTheEndIsASizeMismatch) {
  Bytes a = testing::CompressibleBytes(1024, 1), b = testing::CompressibleBytes(500, 2);
  // substr drops the byte in front of the stream header, so the version becomes byte 0 and the
  // total size bytes 1 to 8.
  Bytes stream = testing::Block4(a + b, 10).substr(1);
  std::string log;
  EXPECT_EQ(E_SUCCESS, DecodeStream(stream, &log));
  // Claim a longer total: the last block comes out short of it.
  Bytes longer = stream;
  // Byte 8 is the lowest of the total: 1524 is 0x5F4, so adding one gives 1525 without a carry,
  // and the second block is expected to hold 1525 - 1024 = 501 bytes.
  longer[8] = char(uint8_t(longer[8]) + 1);
  EXPECT_EQ(E_DATA_ERROR, DecodeStream(longer, &log));
  EXPECT_NE(std::string::npos, log.find("output block size mismatch (expected 501, actual 500)")) << log;
}

}  // namespace
}  // namespace kavo
