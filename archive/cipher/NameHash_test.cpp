/*
 * Pins the name hashes and the table cipher to fixed results and checks the rules that callers
 * lean on. Known answers catch a changed constant or step, which a round trip would miss because
 * both directions would change together. The other tests compare functions with one another, probe
 * the length caps from both sides and vary case, slashes, keys and locale.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/cipher/NameHash.h"
#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "base/string/testsupport/BuiltLocale.h"

namespace {

// Values worked out by hand from the generation rule and the fixed values,
// apart from this code; a change of any constant breaks every archive.
TEST(NameHash, KnownAnswers) {
  struct Case {
    const char* name;
    // Indexed by hash type. The empty name never enters the loop, so its four hashes are the bare
    // seed 0x7f4a7c15.
    uint32_t types[4];
    uint64_t jenkins;
  } cases[] = {
      {"", {0x7f4a7c15, 0x7f4a7c15, 0x7f4a7c15, 0x7f4a7c15}, 0xdeadbef1deadbef2ull},
      {"(listfile)", {0x2b6a8355, 0xa02b8d8b, 0x058e1cb4, 0xb55c1aae}, 0x3bc43bb0b2f3866aull},
      {"Data\\File.txt", {0x63367225, 0x8e7a546f, 0x5d9cd1a9, 0xa90e6a31}, 0xbf8bf2417428bc7eull},
  };
  for (const Case& c : cases) {
    for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(HashName(c.name, type), c.types[type]) << c.name << type;
    EXPECT_EQ(HashNameJenkins(c.name), c.jenkins) << c.name;
    EXPECT_EQ(HashNameKey(c.name), (uint64_t{c.types[2]} << 32) | c.types[1]);
  }
}

TEST(NameHash, TheThreeTableHashesOfOnePassAreTheSingleOnes) {
  // Includes bytes above 0x7F, which are negative where char is signed and would index outside the
  // table without the unsigned cast.
  const std::string names[] = {"", "(listfile)", "Data\\File.txt", "a/B", "\xC3\xA9t\xE9\xFF", std::string(1023, 'q')};
  for (const std::string& name : names) {
    const NameHashes all = HashNameForTable(name.c_str());
    EXPECT_EQ(all.slot, HashName(name.c_str(), kHashTableIndex)) << name;
    EXPECT_EQ(all.check1, HashName(name.c_str(), kHashNameCheck1)) << name;
    EXPECT_EQ(all.check2, HashName(name.c_str(), kHashNameCheck2)) << name;
  }
}

TEST(NameHash, TableFollowsItsRule) {
  using namespace System_Ulvik::Scramble;
  EXPECT_EQ(kTable.size(), 1280u);
  EXPECT_EQ(kTable[0], MixValue(kTableOrigin));
  EXPECT_EQ(kTable[1279], MixValue(kTableOrigin + 1279u * kTableStride));
  // Segment 4 starts at 4 * 256 = 1024, so this also pins where the cipher's values lie.
  EXPECT_EQ(Value(4, 7), kTable[1024 + 7]);
}

TEST(NameHash, CaseAndSlashDoNotMatter) {
  const std::pair<const char*, const char*> same[] = {
      {"a/b", "A\\B"}, {"Data/File.txt", "data\\file.txt"}, {"x/Y/z", "X\\y\\Z"}};
  for (const auto& [left, right] : same) {
    for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(HashName(left, type), HashName(right, type)) << left;
    EXPECT_EQ(HashNameJenkins(left), HashNameJenkins(right)) << left;
  }
  // Without this, a hash that ignored its input would pass.
  EXPECT_NE(HashName("a", 1), HashName("b", 1));
}

TEST(NameHash, JenkinsHashesOnlyTheFirst259Bytes) {
  const std::string base(259, 'q');
  EXPECT_EQ(HashNameJenkins((base + "tail").c_str()), HashNameJenkins(base.c_str()));
  // 258 bytes must differ from 259, which shows that the cap is not lower than stated.
  EXPECT_NE(HashNameJenkins(base.substr(0, 258).c_str()), HashNameJenkins(base.c_str()));
  EXPECT_EQ(HashNameJenkins(nullptr), HashNameJenkins(""));
}

TEST(NameHash, SignatureKeyIsNeverZeroAndIgnoresCase) {
  EXPECT_EQ(MakeSignatureKey("Movies/Intro.BIK"), MakeSignatureKey("movies/intro.bik"));
  EXPECT_EQ(MakeSignatureKey("") & 0x3F, 0x3Fu);
  const std::string base(247, 'k');
  EXPECT_EQ(MakeSignatureKey((base + "more").c_str()), MakeSignatureKey(base.c_str()));
}

TEST(TableCipher, KnownAnswer) {
  uint32_t words[4] = {0, 1, 2, 3};
  EncryptBlock(words, sizeof words, System_Ulvik::Scramble::kHashTableKey);
  const uint32_t expected[4] = {0x78945713, 0x56a4b183, 0x688e7743, 0xeef247bc};
  EXPECT_EQ(std::memcmp(words, expected, sizeof words), 0);
}

TEST(TableCipher, RoundTripsWithTheSameKeyOnly) {
  // Covers no data, less than one word, whole words and leftovers; 1001 is 250 words and one byte.
  for (uint32_t length : {0u, 1u, 3u, 4u, 5u, 7u, 64u, 1001u}) {
    std::string plain(length, '\0');
    for (uint32_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 7 + 1);
    std::string data = plain;
    EncryptBlock(data.data(), length, 0x1234);
    const uint32_t words = length / 4 * 4;
    // The bytes after the last whole word stay as they were.
    EXPECT_EQ(data.substr(words), plain.substr(words)) << length;
    if (words > 0) {
      EXPECT_NE(data.substr(0, words), plain.substr(0, words)) << length;
    }
    std::string wrong = data;
    DecryptBlock(wrong.data(), length, 0x1235);
    // Below four bytes nothing is enciphered, so even a wrong key gives the plain bytes back.
    if (words > 0) {
      EXPECT_NE(wrong, plain) << length;
    }
    DecryptBlock(data.data(), length, 0x1234);
    EXPECT_EQ(data, plain) << length;
  }
}

// Keys are stored in archives, so no locale may change one.
TEST(NameHash, SignatureKeyIsTheSameUnderAnyLocale) {
  // Taken before the locale is set up, as the reference for both checks below.
  const uint64_t key = MakeSignatureKey("movies/intro.bik");
  const auto turkish = Corvanta::String::testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  EXPECT_EQ(MakeSignatureKey("Movies/INTRO.BIK"), key);
  EXPECT_EQ(MakeSignatureKey("movies/intro.bik"), key);
}

}  // namespace
