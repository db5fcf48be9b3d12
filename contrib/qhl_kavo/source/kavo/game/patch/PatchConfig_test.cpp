/*
 * Feeds short configuration texts to PatchConfig::Parse and checks the parsed fields, the accepted
 * word counts and the exact error messages. Group and EntryLine build well-formed lines whose
 * sizes depend on the record index, so that mixed-up records would show. The failing cases each
 * break one thing and expect the log to name it.
 */
#include "kavo/patch/PatchConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

// 32 digits, the longest key a word may hold.
const std::string kKey32 = "00112233445566778899aabbccddeeff";
// Its hex form 'abcd' is the configuration name that the error messages show.
const Key kConfigKey = Key::FromHex("abcd");

// The index becomes the last digit of both sizes: record 1 has base size 101 and patch size 21.
std::string Group(int i) {
  std::string d = std::to_string(i);
  return " " + kKey32 + " 10" + d + " ffeeddccbbaa99887766554433221100 2" + d;
}

std::string EntryLine(const std::string& name, int groups) {
  std::string line = "patch-entry = " + name + " " + kKey32 + " 1000 " + kKey32 + " 900 b:{*=z}";
  for (int i = 0; i < groups; ++i) line += Group(i);
  return line + "\n";
}

// Passes the exact length of the text, without counting a terminator.
bool Parse(PatchConfig& cfg, const std::string& text) {
  return PatchConfig::Parse(cfg, text.data(), text.size(), kConfigKey);
}

// Totals of 10, 14 and 18 words give one, two and three records. 6 words have no record, and 9, 11
// and 12 do not divide into groups of four after the fixed six.
TEST(PatchConfigTest, EntryWordCountsGiveRecordsOrFail) {
  struct Case {
    int extraWords;  // words after the six fixed ones
    bool ok;
    uint32_t records;
  } cases[] = {{4, true, 1}, {8, true, 2}, {12, true, 3}, {0, false, 0}, {3, false, 0}, {5, false, 0}, {6, false, 0}};
  for (const Case& c : cases) {
    std::string line = "patch-entry = e " + kKey32 + " 1 " + kKey32 + " 2 spec";
    // Keys and sizes alternate as in a real record, so that only the count can make a case fail.
    for (int i = 0; i < c.extraWords; ++i) line += (i % 2) ? " 7" : " " + kKey32;
    PatchConfig cfg;
    test::LogCapture log;
    SCOPED_TRACE(6 + c.extraWords);
    ASSERT_EQ(Parse(cfg, line), c.ok);
    if (c.ok) {
      ASSERT_EQ(cfg.entryCount, 1u);
      EXPECT_EQ(cfg.entries[0].recordCount, c.records);
    } else {
      EXPECT_TRUE(log.Contains("invalid 'patch-entry' in patch configuration 'abcd'"));
    }
  }
}

// The comment line and the unrelated key between the entries must be skipped without ending the
// search for the next entry.
TEST(PatchConfigTest, ParsesEntriesInTextOrderWithAllFields) {
  std::string text = "# build patches\npatch = " + kKey32 + "\n" + EntryLine("averyveryverylongname", 2) +
                     "other = 1\n" + EntryLine("second", 1);
  PatchConfig cfg;
  ASSERT_TRUE(Parse(cfg, text));
  EXPECT_EQ(cfg.patchKey, Key::FromHex(kKey32.c_str()));
  ASSERT_EQ(cfg.entryCount, 2u);
  const PatchConfigEntry& e = cfg.entries[0];
  // The 21-character name is cut to 15 characters.
  EXPECT_STREQ(e.name, "averyveryverylo");
  EXPECT_EQ(e.targetCKey, Key::FromHex(kKey32.c_str()));
  EXPECT_EQ(e.targetCSize, 1000u);
  EXPECT_EQ(e.targetESize, 900u);
  EXPECT_EQ(e.spec, "b:{*=z}");
  ASSERT_EQ(e.recordCount, 2u);
  EXPECT_EQ(e.records[1].baseSize, 101u);
  EXPECT_EQ(e.records[1].patchKey, Key::FromHex("ffeeddccbbaa99887766554433221100"));
  EXPECT_EQ(e.records[1].patchSize, 21u);
  EXPECT_STREQ(cfg.entries[1].name, "second");
  EXPECT_EQ(cfg.entries[1].recordCount, 1u);
}

// Two words after 'patch' are refused even if both are good keys. A word that is no key is logged
// as '' because nothing was parsed from it. In the last text the 'patch' line is fine, but
// validation of the whole text comes first and fails.
TEST(PatchConfigTest, PatchKeyIsOptionalButSingle) {
  PatchConfig cfg;
  ASSERT_TRUE(Parse(cfg, EntryLine("a", 1)));
  EXPECT_TRUE(cfg.patchKey.IsEmpty());

  test::LogCapture log;
  EXPECT_FALSE(Parse(cfg, "patch = " + kKey32 + " " + kKey32 + "\n"));
  EXPECT_TRUE(log.Contains("multiple 'patch' keys in patch configuration 'abcd'"));
  EXPECT_FALSE(Parse(cfg, "patch = xyz\n"));
  EXPECT_TRUE(log.Contains("bad 'patch' key '' in patch configuration 'abcd'"));
  EXPECT_FALSE(Parse(cfg, "patch = 00\nnot a line\n"));
  EXPECT_TRUE(log.Contains("invalid patch configuration 'abcd'"));
}

TEST(PatchConfigTest, BadWordsNameTheFieldEntryAndRecord) {
  // Even length but too long, while the next one is short enough but odd.
  const std::string k34 = kKey32 + "00";
  const std::string k31 = kKey32.substr(1);
  struct Case {
    int word;  // index into the words of a one-record entry
    std::string value;
    std::string message;
  } cases[] = {
      {1, k34, "invalid target C-key in 'patch-entry' line 'e'"},
      {1, k31, "invalid target C-key in 'patch-entry' line 'e'"},
      {1, "zz", "invalid target C-key in 'patch-entry' line 'e'"},
      {2, "12x", "invalid target C-size in 'patch-entry' line 'e'"},
      {3, "0g", "invalid target E-key in 'patch-entry' line 'e'"},
      {4, "-1", "invalid target E-size in 'patch-entry' line 'e'"},
      {6, k34, "invalid base file E-key in 'patch-entry' line 'e', record 0"},
      {7, "1.5", "invalid base file size in 'patch-entry' line 'e', record 0"},
      {8, "abc", "invalid patch key in 'patch-entry' line 'e', record 0"},
      {9, "x", "invalid patch size in 'patch-entry' line 'e', record 0"},
      {13, "x", "invalid patch size in 'patch-entry' line 'e', record 1"},
  };
  // Words 0 to 5 are fixed, 6 to 9 form record 0 and 10 to 13 record 1, so index 13 is the patch
  // size of record 1. The other words stay valid, so the replaced one must be what the message
  // names.
  for (const Case& c : cases) {
    std::string words[14] = {"e", kKey32, "1", kKey32, "2", "spec", kKey32, "3", kKey32, "4", kKey32, "5", kKey32, "6"};
    words[c.word] = c.value;
    std::string line = "patch-entry =";
    for (const std::string& w : words) line += " " + w;
    PatchConfig cfg;
    test::LogCapture log;
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(Parse(cfg, line));
    EXPECT_TRUE(log.Contains(c.message));
  }
  // 32 digits is the longest key accepted.
  PatchConfig cfg;
  EXPECT_TRUE(Parse(cfg, EntryLine("e", 1)));
}

}  // namespace
}  // namespace kavo
