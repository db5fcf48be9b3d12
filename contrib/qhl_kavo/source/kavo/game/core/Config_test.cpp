/*
 * Tests the text readers in Config, the two records parsed with them and the ConfigEntries list.
 * The helper Find wraps FindKey for the lookup tests; the build configuration tests combine shared
 * text pieces with one deviation per case. Since many failures differ only in what they log, those
 * tests hold a LogCapture while parsing and look for the message as well as the result.
 */
#include "kavo/Config.h"

#include <gtest/gtest.h>

#include <string>

#include "kavo/ConfigEntries.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

// Sample keys of 32 hex digits, all different, so a value stored in the wrong field shows up in a
// comparison.
const std::string kC1 = "0123456789abcdef0123456789abcdef";
const std::string kC2 = "fedcba9876543210fedcba9876543210";
const std::string kE1 = "00112233445566778899aabbccddeeff";
const std::string kE2 = "ffeeddccbbaa99887766554433221100";

// `value` is written only on a match, so after a failed lookup it still holds the text of an
// earlier one. The odd start value of n is never used as a length, because FindKey sets it
// whenever it returns 1.
int Find(const std::string& text, const char* key, std::string* value = nullptr) {
  const char* v = nullptr;
  int n = -5;
  int r = Config::FindKey(text.data(), text.size(), key, &v, &n);
  if (r == 1 && value) *value = std::string(v, n);
  return r;
}

// Mixes CRLF ends, indented comments, blank lines and spaces around '='. The expected values show
// that the outer spaces and the '\r' are trimmed, and that words may be parted by a space or a
// tab.
TEST(ConfigTextTest, LookupRules) {
  const std::string text =
      "# comment\r\n"
      "   ## also a comment\r\n"
      "\r\n"
      "  root  =  " +
      kC1 +
      "  \r\n"
      "root=" +
      kC2 +
      "\r\n"
      "empty =\r\n"
      "Case-Key.x_1 = a b\tc\r\n";
  std::string v;
  EXPECT_EQ(Find(text, "root", &v), 1);
  EXPECT_EQ(v, kC1);  // the first line wins
  // A key with nothing after '=' counts as found, with length 0; CountValues below cannot tell it
  // from an absent key.
  EXPECT_EQ(Find(text, "empty", &v), 1);
  EXPECT_EQ(v, "");
  EXPECT_EQ(Find(text, "case-key.x_1"), 0);  // keys are case-sensitive
  EXPECT_EQ(Config::CountValues(text.data(), text.size(), "Case-Key.x_1"), 3u);
  EXPECT_EQ(Config::CountValues(text.data(), text.size(), "empty"), 0u);
  EXPECT_EQ(Find(text, "missing"), 0);
  EXPECT_TRUE(Config::Validate(text.data(), text.size()));
  // Null or empty text is no error: the key is simply absent. The null output pointers are allowed
  // as well.
  EXPECT_EQ(Config::FindKey(nullptr, 10, "root", nullptr, nullptr), 0);
  EXPECT_EQ(Config::FindKey(text.data(), 0, "root", nullptr, nullptr), 0);
}

// Each case looks for "root". A bad line in front of it gives -1, the same line behind it goes
// unnoticed, and well-formed text without the key gives 0.
TEST(ConfigTextTest, SyntaxErrorsBeforeTheMatchOnly) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"[section]\nroot = 1\n", -1}, {"root = 1\n[section]\n", 1},  // lines after the match are not examined
      {"key value\nroot = 1\n", -1}, {"key: v\nroot = 1\n", -1},   {"=v\nroot = 1\n", -1},
      {"k$y = v\nroot = 1\n", -1},   {"other = x\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.text, "root"), c.result) << c.text;
  EXPECT_FALSE(Config::Validate("[x]\n", 4));
  EXPECT_FALSE(Config::Validate("a = 1\nb 2", 10));
  // With a null key nothing matches, so the scan goes on to the bad second line; Validate relies
  // on this.
  EXPECT_EQ(Config::FindKey("a = 1\nb 2", 10, nullptr, nullptr, nullptr), -1);
}

// The text has three lines, the last without a newline, so that the end of the text is tested as
// the end of a line too.
TEST(ConfigTextTest, KeysStringsAndLines) {
  const std::string text = "k = abcdxy " + kC1 + " abc\nn = 1 2\nlast = z";
  Key keys[3];
  // Two keys are asked for and three words are there: the third, malformed one is never looked at.
  // Asking for three below reaches it and fails.
  EXPECT_EQ(Config::GetKeys(text.data(), text.size(), "k", keys, 2), 1);
  EXPECT_EQ(keys[0], Key::FromHex("abcd"));  // the rest of the word is ignored
  EXPECT_EQ(keys[1], Key::FromHex(kC1.c_str()));
  EXPECT_EQ(Config::GetKeys(text.data(), text.size(), "k", keys, 3), -1);  // "abc" has odd length
  // The word "1" has an odd length, so the call already fails there.
  EXPECT_EQ(Config::GetKeys(text.data(), text.size(), "n", keys, 3), -1);  // too few words
  EXPECT_EQ(Config::GetKeys(text.data(), text.size(), "none", keys, 1), 0);
  // 48 hex digits are past the limit of 46, so the word is refused rather than cut.
  std::string long48 = "k = " + std::string(48, 'a');
  Key k;
  EXPECT_EQ(Config::GetKey(long48.data(), long48.size(), "k", k), -1);

  const char* words[2];
  // The two words take 2 bytes each with their NULs, which leaves room to spare.
  char buf[8];
  EXPECT_EQ(Config::GetStrings(text.data(), text.size(), "n", words, 2, buf, sizeof buf), 1);
  EXPECT_STREQ(words[0], "1");
  EXPECT_STREQ(words[1], "2");
  // Asking for no words succeeds as long as the key is present.
  EXPECT_EQ(Config::GetStrings(text.data(), text.size(), "n", words, 0, buf, sizeof buf), 1);
  // "abcdxy" needs 7 bytes with its NUL and only 4 are offered.
  EXPECT_EQ(Config::GetStrings(text.data(), text.size(), "k", words, 1, buf, 4), -1);  // buffer too small

  size_t remaining = 0;
  // The result points just behind the newline of the "n" line, so the 8 characters of the last
  // line remain.
  const char* after = Config::SkipKeyLine(text.data(), text.size(), "n", &remaining);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(std::string(after, remaining), "last = z");
  // Without a newline the line ends where the text does, and nothing remains.
  after = Config::SkipKeyLine(text.data(), text.size(), "last", &remaining);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(Config::SkipKeyLine(text.data(), text.size(), "zz", &remaining), nullptr);
}

// Malformed lists must give false and log the key's name, whereas an absent key is a success with
// an empty list.
TEST(ConfigTextTest, ListReadersReportMalformedWords) {
  test::LogCapture log;
  std::vector<Key> keys;
  std::vector<uint64_t> values;
  // The second number is 2^64 + 1 and wraps to 1. The "bad" word has an odd length, and "x1" does
  // not start with a digit.
  const std::string text = "good = " + kC1 + " " + kC2 + "\nbad = abc\nnums = 1 18446744073709551617 5x\nword = x1\n";
  EXPECT_TRUE(Config::GetKeyList(text.data(), text.size(), "good", keys));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_FALSE(Config::GetKeyList(text.data(), text.size(), "bad", keys));
  EXPECT_TRUE(log.Contains("bad 'bad' keys in build configuration"));
  EXPECT_TRUE(Config::GetKeyList(text.data(), text.size(), "absent", keys));
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(Config::GetDecimalList(text.data(), text.size(), "nums", values));
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 1, 5}));  // modulo 2^64, trailing letters ignored
  EXPECT_FALSE(Config::GetDecimalList(text.data(), text.size(), "word", values));
  EXPECT_TRUE(log.Contains("invalid field 'word' in build configuration"));
  // One word gets 20 bytes of room, and 45 digits with a NUL need 46. The failure therefore comes
  // from copying the word, with another message than the one for a bad number.
  const std::string huge = "h = " + std::string(45, '1');
  EXPECT_FALSE(Config::GetDecimalList(huge.data(), huge.size(), "h", values));
  EXPECT_TRUE(log.Contains("bad 'h' in build configuration"));
}

// One text for BuildConfig::Parse with its expected result. `message` is a part of the expected
// log text, or null to skip that check. `name` becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct BuildCase {
  const char* name;
  std::string text;
  bool ok;
  const char* message;
};

class BuildConfigTest : public ::testing::TestWithParam<BuildCase> {};

// Handed to Parse as the record's own key; the messages print it in hex, which the cases below
// look for.
const Key kOwn = Key::FromHex("0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c0d");
// These pieces use the sample keys, so they must stay below them: objects in one source file are
// initialized in order of definition.
const std::string kRoot = "root = " + kC1 + "\n";
// Two keys with two sizes that aren't zero pass every encoding check, so a case built on kRoot +
// kEnc can fail only through what it adds.
const std::string kEnc = "encoding = " + kC2 + " " + kE2 + "\nencoding-size = 100 90\n";

TEST_P(BuildConfigTest, ParsesOrFailsWithItsMessage) {
  const BuildCase& c = GetParam();
  // Must exist before Parse runs, or the messages would be missed.
  test::LogCapture log;
  BuildConfig bc;
  EXPECT_EQ(bc.Parse(c.text.data(), c.text.size(), kOwn), c.ok);
  // Also checked for cases that succeed, since some of them log a warning or a notice and go on.
  if (c.message) {
    EXPECT_TRUE(log.Contains(c.message)) << c.message;
  }
}

// Most cases break one rule. Those that expect true show what is tolerated: encoding keys without
// sizes, a malformed vfs-root and a missing partial-priority are logged and parsing goes on.
// "plain" has a single vfs-root key, which fails in "vfsOne" but passes here, because without an
// encoding key that line is not read. Some messages stop in the middle of the key, as a part of
// the logged text is enough for a match.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildConfigTest,
    ::testing::Values(
        BuildCase{"invalid", "[build]\n" + kRoot, false,
                  "invalid build configuration '0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c0d'"},
        BuildCase{"noRoot", kEnc, false, "missing 'root' key in build configuration '0a0b0c0d"},
        BuildCase{"badRoot", "root = xyz1\n" + kEnc, false, "bad 'root' keys in build configuration"},
        BuildCase{"patchWithoutSize", kRoot + kEnc + "patch = " + kC1 + "\n", false,
                  "missing 'patch-size' in build configuration '0a0b"},
        BuildCase{"patchMismatch", kRoot + kEnc + "patch = " + kC1 + "\npatch-size = 1 2\n", false,
                  "invalid combination with 'patch' and 'patch-size' in build configuration"},
        BuildCase{"downloadMismatch", kRoot + kEnc + "download = " + kC1 + " " + kE1 + "\ndownload-size = 7\n", false,
                  "invalid combination with 'download' and 'download-size' in build configuration"},
        BuildCase{"installMismatch", kRoot + kEnc + "install = " + kC1 + "\ninstall-size = 7 8\n", false,
                  "invalid combination with 'install' and 'install-size' in build configuration"},
        BuildCase{"oneEncoding", kRoot + "encoding = " + kC2 + "\n", false,
                  "unexpected number of 'encoding' keys in build configuration '0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c0d' "
                  "(should be exactly 2)"},
        BuildCase{"encodingOneSize", kRoot + "encoding = " + kC2 + " " + kE2 + "\nencoding-size = 100\n", false,
                  "'encoding' and 'encoding-size' are mismatched in build configuration"},
        BuildCase{"encodingZeroSize", kRoot + "encoding = " + kC2 + " " + kE2 + "\nencoding-size = 100 0\n", false,
                  "unexpected number of fields in 'encoding-size' in build configuration"},
        BuildCase{"encodingNoSizes", kRoot + "encoding = " + kC2 + " " + kE2 + "\n", true,
                  "missing encoding table sizes in build configuration"},
        BuildCase{"vfsOne", kRoot + kEnc + "vfs-root = " + kC1 + "\n", false, "invalid 'vfs-root'"},
        BuildCase{"vfsNoSizes", kRoot + kEnc + "vfs-root = " + kC1 + " " + kE1 + "\n", false, "invalid 'vfs-root-size"},
        BuildCase{"vfsMalformed", kRoot + kEnc + "vfs-root = zz\n", true, "bad 'vfs-root' keys"},
        BuildCase{
            "plain", kRoot + "vfs-root = " + kC1 + "\n", true,
            "no 'encoding' key in build configuration '0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c0d', selecting plain-data mode"},
        BuildCase{"noPartialPriority", kRoot + kEnc, true, "No partial-priority manifest key found in build config."}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives every group of keys in an order other than the one Parse reads them in, with CRLF ends and
// uneven spacing. The second "root" at the end must not replace the first.
TEST(BuildConfigRecordTest, FillsEveryField) {
  const std::string text =
      "# Build Configuration\r\n"
      "\r\n"
      "  root = " +
      kC1 +
      "\r\n"
      "install = " +
      kC1 + " " + kE1 +
      "\r\n"
      "install-size = 4294967297 20\r\n"
      "download=" +
      kC2 +
      "\r\n"
      "download-size = 30\r\n"
      "encoding = " +
      kC2 + " " + kE2 +
      "\r\n"
      "encoding-size = 100 90\r\n"
      "patch = " +
      kE1 +
      "\r\n"
      "patch-size = 55\r\n"
      "patch-config = " +
      kE2 +
      "\r\n"
      "partial-priority = " +
      kE1 +
      "\r\n"
      "vfs-root = " +
      kC1 + " " + kE1 + " " + kC2 +
      "\r\n"
      "vfs-root-size = 1 2 3\r\n"
      "root = " +
      kC2 + "\r\n";
  BuildConfig bc;
  ASSERT_TRUE(bc.Parse(text.data(), text.size(), kOwn));
  EXPECT_EQ(bc.key, kOwn);
  EXPECT_EQ(bc.root, Key::FromHex(kC1.c_str()));
  EXPECT_EQ(bc.install[1], Key::FromHex(kE1.c_str()));
  // 4294967297 is 2^32 + 1, so 1 is left after narrowing.
  EXPECT_EQ(bc.installSize[0], 1u);  // low 32 bits only
  EXPECT_EQ(bc.installSize[1], 20u);
  EXPECT_EQ(bc.download[0], Key::FromHex(kC2.c_str()));
  // Only one download key is given; the second slot keeps its default.
  EXPECT_TRUE(bc.download[1].IsEmpty());
  EXPECT_EQ(bc.downloadSize[0], 30u);
  EXPECT_EQ(bc.encoding[1], Key::FromHex(kE2.c_str()));
  EXPECT_EQ(bc.encodingSize[1], 90u);
  EXPECT_EQ(bc.patch[0], Key::FromHex(kE1.c_str()));
  EXPECT_EQ(bc.patchSize[0], 55u);
  EXPECT_EQ(bc.patchConfig, Key::FromHex(kE2.c_str()));
  EXPECT_EQ(bc.partialPriority, Key::FromHex(kE1.c_str()));
  // Three vfs-root keys and three sizes are given; the record holds the first two of each.
  EXPECT_EQ(bc.vfsRoot[1], Key::FromHex(kE1.c_str()));
  EXPECT_EQ(bc.vfsRootSize[1], 2u);
  EXPECT_FALSE(bc.plainDataMode);

  // A text without an encoding key still succeeds and switches the mode, and its lone vfs-root key
  // raises no error.
  BuildConfig plain;
  const std::string p = kRoot + "vfs-root = " + kC1 + "\n";
  ASSERT_TRUE(plain.Parse(p.data(), p.size(), kOwn));
  EXPECT_TRUE(plain.plainDataMode);
  EXPECT_TRUE(plain.vfsRoot[0].IsEmpty());  // not read in plain-data mode
}

// Parses one full record, then runs short texts that each test a single rule, and last empties the
// first record with SetArchives.
TEST(CdnConfigTest, RecordAndMessages) {
  const std::string a1 = kC1, a2 = kC2, a3 = kE1;
  const std::string text = "archives = " + a1 + " " + a2 + " " + a3 +
                           "\n"
                           "archives-index-size = 10 20 30\n"
                           "archive-group = " +
                           kE2 +
                           "\n"
                           "archive-group-index-size = 99999999999\n"
                           "patch-archives = " +
                           a1 +
                           "\n"
                           "patch-archive-group = " +
                           a2 +
                           "\n"
                           "patch-archive-group-index-size = 7\n"
                           "file-index = " +
                           a3 +
                           "\n"
                           "file-index-size = 12\n";
  CdnConfig cdn;
  // Parse does not set this key itself but prints it in its messages.
  cdn.key = kOwn;
  ASSERT_TRUE(cdn.Parse(text.data(), text.size()));
  ASSERT_EQ(cdn.archives.size(), 3u);
  EXPECT_EQ(cdn.archiveIndexSizes, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(cdn.archiveGroup, Key::FromHex(kE2.c_str()));
  // The value is above 4294967295 and stays whole, unlike the 32-bit sizes of a build
  // configuration.
  EXPECT_EQ(cdn.archiveGroupIndexSize, 99999999999u);  // all 64 bits
  EXPECT_EQ(cdn.patchArchives.size(), 1u);
  // The text names a patch archive but no index sizes, which is allowed and leaves the size list
  // empty.
  EXPECT_TRUE(cdn.patchArchiveIndexSizes.empty());
  EXPECT_EQ(cdn.patchArchiveGroupIndexSize, 7u);
  EXPECT_EQ(cdn.fileIndex, Key::FromHex(a3.c_str()));
  EXPECT_EQ(cdn.fileIndexSize, 12u);
  EXPECT_TRUE(cdn.patchFileIndex.IsEmpty());

  // The cases follow the order of the checks in Parse. Archive sizes may be left out, but a file
  // index without its size fails. The one-letter and three-letter keys are refused for their odd
  // length.
  struct Case {
    std::string text;
    bool ok;
    const char* message;
  } cases[] = {
      {"archive-group = " + a1 + "\n", false, "no archives in CDN configuration '0a0b"},
      {"archives = " + a1 + " " + a2 + " " + a3 + "\narchives-index-size = 1 2\n", false,
       "archive keys and sizes are mismatched in CDN configuration"},
      {"archives = " + a1 + " " + a2 + " " + a3 + "\n", true, nullptr},
      {"archives = " + a1 + "\narchive-group = abc\n", false, "'archive-group' key too long in CDN configuration"},
      {"archives = " + a1 + "\npatch-archives = " + a1 + " " + a2 + "\npatch-archives-index-size = 1\n", false,
       "patch archive keys and sizes are mismatched in CDN configuration"},
      {"archives = " + a1 + "\npatch-archives = " + a1 + "\npatch-archive-group = z\n", false,
       "'patch-archive-group' key too long in CDN configuration"},
      {"archives = " + a1 + "\nfile-index = " + a2 + "\n", false, "'file-index-size' invalid in CDN configuration"},
      {"archives = " + a1 + "\nfile-index = q\n", false, "'file-index' invalid in CDN configuration"},
      {"archives = " + a1 + "\npatch-file-index = q\n", false, "'patch-file-index' invalid in CDN configuration"},
      {"archives = " + a1 + "\npatch-file-index = " + a2 + "\n", false,
       "'patch-file-index-size' invalid in CDN configuration"},
      {"archives = " + a1 + "\npatch-file-index = " + a2 + "\npatch-file-index-size = 4\n", true, nullptr},
  };
  // A new capture and a new record for each case keep messages and values of one case from
  // affecting the next.
  for (const auto& c : cases) {
    test::LogCapture log;
    CdnConfig rec;
    rec.key = kOwn;
    EXPECT_EQ(rec.Parse(c.text.data(), c.text.size()), c.ok) << c.text;
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << c.message;
    }
  }
  // The record still holds three archives and their sizes here; a zero count with null pointers
  // must clear both lists.
  cdn.SetArchives(nullptr, nullptr, 0, false);
  EXPECT_TRUE(cdn.archives.empty());
  EXPECT_TRUE(cdn.archiveIndexSizes.empty());
}

// Follows one list through its operations, so each step depends on the entries left by the ones
// before it.
TEST(ConfigEntriesTest, LinesAndListOperations) {
  ConfigEntries list;
  EXPECT_TRUE(list.ParseLine("## seqn = 42"));
  EXPECT_TRUE(list.ParseLine("##seqn=43"));
  EXPECT_TRUE(list.ParseLine("   \t "));
  EXPECT_FALSE(list.ParseLine("no equals here"));
  EXPECT_TRUE(list.ParseLine("# flags = a  b\tc"));  // a single "#" stays part of the name
  EXPECT_TRUE(list.ParseLine("empty ="));
  // Six lines were parsed, but the blank one adds nothing and the one without '=' is refused,
  // which leaves seqn twice, "# flags" and "empty".
  ASSERT_EQ(list.Entries().size(), 4u);
  const ConfigEntry* seqn = list.Find("seqn");
  ASSERT_NE(seqn, nullptr);
  EXPECT_EQ(seqn->values, (std::vector<std::string>{"42"}));  // duplicates stay; Find gives the first
  EXPECT_EQ(list.Find("# flags")->ValueCount(), 3u);
  EXPECT_EQ(list.Find("empty")->ValueCount(), 0u);

  const char* names[1];
  // Both seqn entries are counted although there is room for one name only.
  EXPECT_EQ(list.FindPrefix("se", names, 1), 2u);
  EXPECT_STREQ(names[0], "seqn");
  // False means replaced: the first seqn now holds "7" and the second keeps "43".
  EXPECT_FALSE(list.Set(ConfigEntry{"seqn", {"7"}}));
  EXPECT_EQ(list.Find("seqn")->values[0], "7");
  EXPECT_TRUE(list.Set(ConfigEntry{"new", {}}));

  ConfigEntries other;
  other.ParseLine("x-a = 1");
  other.ParseLine("x-b = 2");
  other.ParseLine("y = 3");
  // Copies x-a and x-b but not y; the AddAll further down then adds y and replaces the other two
  // with equal entries.
  list.AddAllWithPrefix(other, "x-");
  EXPECT_NE(list.Find("x-b"), nullptr);
  EXPECT_EQ(list.Find("y"), nullptr);
  list.AddAll(other);
  EXPECT_NE(list.Find("y"), nullptr);
  list.RemovePrefix("x-");
  EXPECT_EQ(list.Find("x-a"), nullptr);
  // Takes out both seqn entries, not just the one Find would return.
  list.Remove("seqn");
  EXPECT_EQ(list.Find("seqn"), nullptr);
  // With both seqn entries gone, "# flags" is the earliest one left.
  EXPECT_EQ(list.Entries().front().name, "# flags");  // order kept
  list.AddEntry("added");
  EXPECT_EQ(list.Entries().back().name, "added");
  list.Clear();
  EXPECT_TRUE(list.Entries().empty());
}

}  // namespace
}  // namespace kavo
