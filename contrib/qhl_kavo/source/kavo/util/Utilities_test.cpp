/*
 * Tests the small helpers for words, timestamps, hashes, MD5 digests and number parsing, mostly
 * through tables of inputs and expected results. The MD5 tests work on a real file in a temporary
 * folder, and log output is captured where a warning or error is part of the expected behaviour.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kavo/BoolWords.h"
#include "kavo/Lookup3.h"
#include "kavo/MD5Util.h"
#include "kavo/ParseUInt.h"
#include "kavo/Timestamp.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

// Near misses such as "tr", "trueX" and "offf" must match neither list, which rules out prefix
// matching in both directions.
TEST(BoolWordsTest, Table) {
  struct Case {
    const char* text;
    bool isTrue, isFalse;
  } cases[] = {
      {"TRUE", true, false}, {"Yes", true, false},    {"ON", true, false}, {"enabled", true, false},
      {"tr", false, false},  {"trueX", false, false}, {"0", false, true},  {"Disabled", false, true},
      {"", false, false},    {"offf", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrueWord(c.text, std::strlen(c.text)), c.isTrue) << c.text;
    EXPECT_EQ(IsFalseWord(c.text, std::strlen(c.text)), c.isFalse) << c.text;
  }
  EXPECT_TRUE(IsTrueWord("yesterday", 3));  // counted, not NUL-terminated
  EXPECT_STREQ(BoolText(false), "false");
}

// Besides the result, each row fixes how many characters the cursor moves and whether a zone
// warning is logged. Shorter forms expect t2014 less the parts they omit.
TEST(TimestampTest, AcceptedAndRefusedForms) {
  const uint32_t t2014 = 1393999628;  // 2014-03-05 06:07:08 UTC
  struct Case {
    const char* text;
    bool ok;
    uint32_t seconds;
    size_t consumed;
    bool warns;
  } cases[] = {
      {"2014-03-05T06:07:08Z", true, t2014, 20, false},
      {"20140305T060708", true, t2014, 15, false},
      {"2014-03-05T06:07:08+01:00", true, t2014, 19, true},
      {"2014-03-05t06:07:08z", true, t2014, 20, false},
      {"2014-03-05", true, t2014 - 6 * 3600 - 7 * 60 - 8, 10, false},
      {"2014-03-05T06", true, t2014 - 7 * 60 - 8, 13, false},
      {"2014-03-05T06:07", true, t2014 - 8, 16, false},
      {"2014-02-30", true, 1393718400, 10, false},  // rolls into 2014-03-02
      {"1899-12-31", false, 0, 4, false},
      {"2014-13-01", false, 0, 7, false},
      {"2014-03-05T", false, 0, 11, false},
      {"2014-03-05T24", false, 0, 13, false},
      {"201", false, 0, 3, false},
  };
  for (const auto& c : cases) {
    // Capturing anew for each row keeps one row's warning from counting for the next.
    test::LogCapture log;
    const char* cursor = c.text;
    uint32_t seconds = 0;
    EXPECT_EQ(ParseTimestamp(&cursor, &seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    // Checked for refused text as well: "2014-13-01" stops after 7 characters, since the month's
    // range is tested only once both digits are read.
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.consumed) << c.text;
    EXPECT_EQ(log.Contains("time-zone suffix ignored"), c.warns) << c.text;
  }
}

TEST(TimestampTest, FormatAndEpoch) {
  char buf[21];
  EXPECT_STREQ(FormatTimestamp(buf, 0), "1970-01-01T00:00:00Z");
  EXPECT_STREQ(FormatTimestamp(buf, 1393999628), "2014-03-05T06:07:08Z");
  std::tm t{};
  t.tm_year = 2000 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 29;
  // 10957 days lead up to 2000, and 31 + 28 more to 29 February; 11016 * 86400 = 951782400.
  EXPECT_EQ(TmToEpoch(t), 951782400u);
  t.tm_year = 60;  // before 1970 counts as 1970
  // With the year set to 1960 no whole years are added, leaving January's 31 days and 28 of
  // February.
  EXPECT_EQ(TmToEpoch(t), (31u + 28) * 86400);
}

TEST(Lookup3Test, ReferenceDriverValues) {
  const char* text = "Four score and seven years ago";
  struct Case {
    const char* data;
    size_t length;
    uint32_t c, b, outC, outB;
  } cases[] = {
      {"", 0, 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {text, 30, 0, 0, 0x17770551, 0xce7226e6},
      {text, 30, 0, 1, 0xe3607cae, 0xbd371de4},
      {text, 30, 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const auto& c : cases) {
    // Both variables carry seeds in and hashes out, so they are reloaded for each row.
    uint32_t pc = c.c, pb = c.b;
    HashLittle2(c.data, c.length, &pc, &pb);
    EXPECT_EQ(pc, c.outC);
    EXPECT_EQ(pb, c.outB);
  }
  // The single-result hash equals the first output of the pair when the second seed is 0.
  EXPECT_EQ(HashLittle(text, 30, 0), 0x17770551u);
  EXPECT_EQ(HashLittle(text, 30, 1), 0xcd628161u);
  // On a little-endian machine the word hash equals the byte hash, and the
  // big-endian byte hash equals the word hash of the byte-swapped words.
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint32_t words[3], swapped[3];
  std::memcpy(words, bytes, 12);
  for (int i = 0; i < 3; ++i) swapped[i] = __builtin_bswap32(words[i]);
  EXPECT_EQ(HashWord(words, 3, 7), HashLittle(bytes, 12, 7));
  EXPECT_EQ(HashBig(bytes, 12, 7), HashWord(swapped, 3, 7));
  // The seeds are needed twice because each call overwrites its own pair.
  uint32_t c1 = 3, b1 = 4, c2 = 3, b2 = 4;
  HashWord2(words, 3, &c1, &b1);
  HashLittle2(bytes, 12, &c2, &b2);
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(b1, b2);
}

// Gives each test its own temporary folder, in which Write keeps a single file named "f".
class FileMD5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kavo-md5-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only empty folders, so the file has to go first.
    unlink(Path("f").c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  std::string Write(const std::string& content) {
    std::string p = Path("f");
    // O_TRUNC lets a second Write in the same test replace the earlier content under the same
    // path.
    int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return p;
  }
  static std::string Hex(const uint8_t* d) {
    Key k(d, 16);
    return k.ToHexString();
  }
  std::string dir_;
};

TEST_F(FileMD5Test, DigestsWithAnyChunkSize) {
  uint8_t d[16];
  std::string empty = Write("");
  EXPECT_EQ(ComputeFileMD5(d, empty.c_str(), 4096, nullptr), E_SUCCESS);
  EXPECT_EQ(Hex(d), "d41d8cd98f00b204e9800998ecf8427e");
  std::string abc = Write("message digest");
  // For 14 bytes of content these sizes cover single bytes, a short last chunk (4 * 3 + 2), an
  // exact fit and a buffer larger than the file.
  for (size_t chunk : {1, 3, 14, 4096}) {
    EXPECT_EQ(ComputeFileMD5(d, abc.c_str(), chunk, nullptr), E_SUCCESS);
    EXPECT_EQ(Hex(d), "f96b697d7cb7938d525a2f31aaf161d0") << chunk;
  }
  Key key;
  EXPECT_EQ(ComputeFileMD5Key(key, abc.c_str(), 5, nullptr), E_SUCCESS);
  EXPECT_EQ(key.ToHexString(), "f96b697d7cb7938d525a2f31aaf161d0");
  Key buf;
  EXPECT_EQ(ComputeMD5Key(buf, "message digest", 14), key);
}

// The flag is set beforehand, yet one chunk is still hashed, as it is tested only after each
// update. The digest is therefore that of "abc".
TEST_F(FileMD5Test, CancelStopsAfterFirstChunk) {
  std::string p = Write("abcdef");
  std::atomic<bool> cancel{true};
  uint8_t d[16];
  EXPECT_EQ(ComputeFileMD5(d, p.c_str(), 3, &cancel), E_CANCEL);
  uint8_t first[16];
  ComputeMD5(first, "abc", 3);
  EXPECT_EQ(std::memcmp(d, first, 16), 0);  // the first chunk was read and hashed
  Key key = Key::FromHex("00");
  EXPECT_EQ(ComputeFileMD5Key(key, p.c_str(), 3, &cancel), E_CANCEL);
  // A cancelled run leaves the caller's key as it was, because the key is assigned only on
  // success.
  EXPECT_EQ(key, Key::FromHex("00"));
}

TEST_F(FileMD5Test, FailuresAreReported) {
  uint8_t d[16];
  // A missing file already fails at open, which logs nothing; the directory below opens but cannot
  // be read, and that path does log.
  EXPECT_EQ(ComputeFileMD5(d, Path("missing").c_str(), 16, nullptr), E_FAILURE);
  test::LogCapture log;
  EXPECT_EQ(ComputeFileMD5(d, dir_.c_str(), 16, nullptr), E_FAILURE);  // reading a directory fails
  EXPECT_TRUE(log.Contains("Failed to get MD5 for " + dir_ + " : "));
  std::string p = Write("x");
  EXPECT_EQ(ComputeFileMD5(d, p.c_str(), 0, nullptr), E_INVALID_ARGUMENT);
}

// The rows sit on the limits. 4294967296 has ten digits and is refused by its value, while the
// twenty digits of 2^64 + 1 are refused by their count, before parsing could wrap them to 1. Empty
// text counts as 0.
TEST(ParseUInt32Test, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"12a", false, 0},
      {"-1", false, 0},
      {"", true, 0},
      {"007", true, 7},
      {"18446744073709551617", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    // 99 is no row's expected value, so a success that never stores a result is noticed.
    uint32_t v = 99;
    EXPECT_EQ(ParseUInt32(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kavo
