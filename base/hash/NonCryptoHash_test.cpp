/*
 * Checks the Jenkins, FNV and zlib checksum functions and the RC4 cipher against fixed expected
 * values. Relations between functions are tested as well: word against byte forms, counted against
 * terminated text, and seeded calls that continue an earlier result. The lengths are chosen to
 * reach both the block loops and the tails, and empty or null input has cases of its own. RC4 is
 * checked on a stream split over two calls, on decryption and on skipping.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hash/Checksum.h"
#include "base/hash/Fnv.h"
#include "base/hash/Jenkins.h"
#include "base/hash/RC4.h"

namespace Corvanta::Hash {
namespace {

// 30 characters: two 12-byte rounds and a tail of 6 in both lookup2 and lookup3.
const char kFourScore[] = "Four score and seven years ago";

// Empty input shows the seeding alone. With seeds 0 and 0xdeadbeef, c is 0xdeadbeef added to
// itself, which wraps to 0xbd5b7dde, while b stays 0xdeadbeef.
TEST(Lookup3, MatchesThePublishedDriverValues) {
  struct {
    const char* text;
    uint32_t first, second;  // seeds in
    uint32_t outFirst, outSecond;
  } cases[] = {
      {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {kFourScore, 0, 0, 0x17770551, 0xce7226e6},
      {kFourScore, 0, 1, 0xe3607cae, 0xbd371de4},
      {kFourScore, 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const auto& c : cases) {
    // Lookup3 overwrites its seeds with the results, so it works on copies and the case stays
    // intact for the failure message.
    uint32_t a = c.first, b = c.second;
    Lookup3(c.text, std::strlen(c.text), &a, &b);
    EXPECT_EQ(a, c.outFirst) << c.text << " " << c.first << "," << c.second;
    EXPECT_EQ(b, c.outSecond) << c.text << " " << c.first << "," << c.second;
  }
  // With a second seed of 0, HashLittle must equal the first result in the table.
  EXPECT_EQ(HashLittle(kFourScore, 30, 0), 0x17770551u);
  EXPECT_EQ(HashLittle(kFourScore, 30, 1), 0xcd628161u);
  EXPECT_EQ(HashLittle("", 0, 0), 0xdeadbeefu);
}

// On a little-endian machine hashword over whole words equals hashlittle over
// their bytes, for every tail length of the word loop.
TEST(Lookup3, WordAndByteFormsAgree) {
  // Counts 0 to 13 cover empty input, tails of 1, 2 and 3 words and up to four rounds: 13 goes to
  // 10, 7, 4 and 1.
  std::vector<uint32_t> words(13);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t(0x9e3779b9u * (i + 1));
  for (size_t n = 0; n <= words.size(); ++n) {
    EXPECT_EQ(HashWord(words.data(), n, 17), HashLittle(words.data(), 4 * n, 17)) << n;
    // Both pairs start from the same seeds, 5 and 9, because each call replaces its own.
    uint32_t a = 5, b = 9, c = 5, d = 9;
    HashWord2(words.data(), n, &a, &b);
    Lookup3(words.data(), 4 * n, &c, &d);
    EXPECT_EQ(a, c) << n;
    EXPECT_EQ(b, d) << n;
  }
}

// hashbig reads words big-endian: byte-swapped words give hashlittle's value.
TEST(Lookup3, BigEndianFormReadsSwappedWords) {
  const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t swapped[12];
  // Reverses each group of four: index 0 takes 3, 1 takes 2 and 4 takes 7, so the bytes begin 4,
  // 3, 2, 1, 8.
  for (int i = 0; i < 12; ++i) swapped[i] = data[(i / 4) * 4 + 3 - i % 4];
  EXPECT_EQ(HashBig(data, 12, 3), HashLittle(swapped, 12, 3));
  // Guards against HashBig reading in little-endian order, which the empty case below could not
  // show.
  EXPECT_NE(HashBig(data, 12, 3), HashLittle(data, 12, 3));
  EXPECT_EQ(HashBig("", 0, 0), 0xdeadbeefu);
}

// Values cross-checked against a second, independent transcription of
// lookup2; the lengths cover the 12-byte loop and the tails.
TEST(Lookup2, KnownValues) {
  // 11 bytes use the longest tail with no round, while 12 take one round and leave an empty tail.
  struct {
    const char* text;
    uint32_t seed;
    uint32_t hash;
  } cases[] = {
      {"", 0, 0xbd49d10du},
      {"a", 0, 0x29eec818u},
      {"abcdefghijk", 0, 0xe52b8e4cu},
      {"abcdefghijkl", 0, 0x0b1b3ea5u},
      {kFourScore, 0, 0x50f2424bu},
      {kFourScore, 0x12345678, 0x6747fd70u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup2(c.text, std::strlen(c.text), c.seed), c.hash) << c.text;
    EXPECT_EQ(Lookup2String(c.text, c.seed), c.hash) << c.text;
  }
  EXPECT_EQ(Lookup2String(nullptr, 0), Lookup2("", 0, 0));
}

TEST(Lookup2, NoCaseFoldsOnlyAsciiLetters) {
  const char upper[] = "FOUR Score AND seven YEARS ago [@]";
  const char lower[] = "four score and seven years ago [@]";
  // sizeof counts the terminator, so 1 is taken off. Only the upper-case input needs folding; the
  // plain hash of the lower-case text is the expected value.
  EXPECT_EQ(Lookup2NoCase(upper, sizeof upper - 1, 7), Lookup2(lower, sizeof lower - 1, 7));
  // '[' and '@' sit next to the letters and stay as they are.
  EXPECT_NE(Lookup2NoCase("[", 1, 0), Lookup2("{", 1, 0));
}

TEST(Fnv, ReferenceVectors) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32(static_cast<const char*>(nullptr)), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Fnv1a32("foobar", 6), 0xbf9cf968u);
  // FNV-1 and FNV-1a share basis and prime and differ only in the order of the two operations, so
  // "a" gives different values.
  EXPECT_EQ(Fnv1_32Seeded("a", kFnv32OffsetBasis), 0x050c5d7eu);
  EXPECT_EQ(Fnv1_32Seeded("foobar", kFnv32OffsetBasis), 0x31f0b262u);
  EXPECT_EQ(Fnv1_32Seeded("foobar", 6, kFnv32OffsetBasis), 0x31f0b262u);
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8u);
  EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171f73967e8u);
}

TEST(Fnv, SeededFormsContinueAHash) {
  // This works because a result is the full running state, with no final step or length mixed in.
  EXPECT_EQ(Fnv1a32Seeded("bar", Fnv1a32("foo")), Fnv1a32("foobar"));
  EXPECT_EQ(Fnv1a32Seeded("bar", 3, Fnv1a32("foo")), Fnv1a32("foobar"));
  EXPECT_EQ(Fnv1a64Seeded("bar", Fnv1a64("foo")), Fnv1a64("foobar"));
  EXPECT_EQ(Fnv1a64Seeded("bar", 3, Fnv1a64("foo")), Fnv1a64("foobar"));
  EXPECT_EQ(Fnv1_32Seeded("bar", Fnv1_32Seeded("foo", 99)), Fnv1_32Seeded("foobar", 99));
  EXPECT_EQ(Fnv1a32Seeded(static_cast<const char*>(nullptr), 42), 42u);
  EXPECT_EQ(Fnv1a64Seeded(static_cast<const char*>(nullptr), 42), 42u);
}

TEST(Fnv, UpperFormsFoldCaseAndTakeBytesUnsigned) {
  EXPECT_EQ(Fnv1a64Upper("abc"), Fnv1a64("ABC"));
  // The length stops the hash before "def".
  EXPECT_EQ(Fnv1a64Upper("abcdef", 3), Fnv1a64("ABC"));
  EXPECT_EQ(Fnv1a32Upper("MixedCase_1"), Fnv1a32("MIXEDCASE_1"));
  EXPECT_EQ(Fnv1a32Upper("ab", 2), Fnv1a32("AB"));
  // A byte above 0x7f must not be sign-extended into the hash.
  const char high[] = "\xe9";
  // One round by hand: sign extension would make the byte 0xffffffe9 and flip the upper 24 bits
  // before the multiply.
  EXPECT_EQ(Fnv1a32(high), (0x811c9dc5u ^ 0xe9u) * kFnv32Prime);
}

TEST(Checksums, PassThroughToZlib) {
  EXPECT_EQ(Crc32("123456789", 9, 0), 0xcbf43926u);
  // The low half, 0x0398 or 920, is the seed 1 plus the sum of the nine bytes.
  EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11e60398u);
  // Both pieces start at seed 1 on their own, so joining them needs the second length, 5. The CRC
  // below is chained through its seed instead.
  uint32_t first = Adler32("Wiki", 4, 1), second = Adler32("pedia", 5, 1);
  EXPECT_EQ(Adler32Combine(first, second, 5), 0x11e60398u);
  EXPECT_EQ(Crc32("56789", 5, Crc32("1234", 4, 0)), 0xcbf43926u);
}

TEST(RC4, KnownKeyStreams) {
  struct {
    const char* key;
    const char* plain;
    std::vector<uint8_t> cipher;
  } cases[] = {
      {"Key", "Plaintext", {0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xbf, 0x04, 0x20}},
      {"Secret",
       "Attack at dawn",
       {0x45, 0xa0, 0x1f, 0x64, 0x5f, 0xc3, 0x5b, 0x38, 0x35, 0x52, 0x54, 0x4b, 0x9b, 0xf5}},
  };
  for (const auto& c : cases) {
    Crypt::RC4State state;
    Crypt::RC4Init(&state, c.key, std::strlen(c.key));
    // RC4Process works in place, so the plain text is copied into a buffer first.
    std::vector<uint8_t> buffer(c.plain, c.plain + std::strlen(c.plain));
    // Two calls: the stream continues where the first stopped.
    Crypt::RC4Process(&state, buffer.data(), 2);
    Crypt::RC4Process(&state, buffer.data() + 2, buffer.size() - 2);
    EXPECT_EQ(buffer, c.cipher) << c.key;

    Crypt::RC4Init(&state, c.key, std::strlen(c.key));
    // The buffer holds cipher text by now. RC4 XORs with its key stream, so the same stream from a
    // fresh state restores the plain text.
    Crypt::RC4Process(&state, buffer.data(), buffer.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.plain);

    // Skipping the first bytes of the stream leaves the rest as it was.
    Crypt::RC4Init(&state, c.key, std::strlen(c.key));
    // Drops the stream bytes that would have met the first 3 characters, so the tail must encrypt
    // to the cipher text from index 3 on.
    Crypt::RC4Skip(&state, 3);
    std::vector<uint8_t> tail(c.plain + 3, c.plain + std::strlen(c.plain));
    Crypt::RC4Process(&state, tail.data(), tail.size());
    EXPECT_EQ(tail, std::vector<uint8_t>(c.cipher.begin() + 3, c.cipher.end())) << c.key;
  }
}

}  // namespace
}  // namespace Corvanta::Hash
