/*
 * Checks the text tables for versions, CDN entries and installations, along with the helpers that
 * print keys from byte spans. Most cases parse a literal table from memory, look rows up and
 * compare a written table with the exact text. Faults are checked through a log capture that is
 * set up before the failing call, since the message is what tells one refusal from another. One
 * case goes through real files in a temporary folder.
 */
#include "kavo/info/CDNInfo.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/info/KeySpan.h"
#include "kavo/info/VersionInfo.h"

#include "base/log/crv/Record.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace kavo {
namespace {

template <typename Table>
bool Read(Table& t, const std::string& text) {
  std::istringstream in(text);
  // Parsing a bare stream gives the table no file name, which is why the messages expected below
  // say '(unknown)'.
  return t.Parse(in);
}

template <typename Table>
std::string Written(Table& t) {
  std::ostringstream out;
  EXPECT_TRUE(t.Write(out));
  return out.str();
}

// The columns stand in another order than they are registered in, with KeyRing ahead of BuildId,
// so they must be matched by name. The empty KeyRing and ProductConfig cells are allowed because
// those columns are optional.
const char kVersions[] =
    "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|VersionsName!String:0|"
    "ProductConfig!HEX:16\n"
    "## seqn = 2241282\n"
    "us|8d6b0e5d2e4f3a1b8d6b0e5d2e4f3a1b|0123456789abcdef0123456789abcdef||49531|1.2.3.49531|\n"
    "eu|11111111111111111111111111111111|22222222222222222222222222222222||49530|1.2.3.49530|\n";

TEST(VersionInfoTest, RegionsAndSequenceNumber) {
  VersionInfo v;
  ASSERT_TRUE(Read(v, kVersions));
  EXPECT_EQ(v.GetSeqn(), 2241282u);
  const VersionInfoEntry* eu = v.FindRegion("eu");
  ASSERT_NE(eu, nullptr);
  EXPECT_EQ(eu->buildId, 49530u);
  EXPECT_EQ(eu->cdnConfig.ToHexString(), "22222222222222222222222222222222");
  EXPECT_EQ(v.FindRegion("EU"), nullptr) << "regions match exactly";
  EXPECT_EQ(v.FindRegion("kr"), nullptr);
}

TEST(VersionInfoTest, ColumnTypesAndRequiredColumns) {
  VersionInfo hex;
  ASSERT_TRUE(Read(hex, "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!HEX:4\nus|00|11|0000c350\n"));
  // The cell is read as the header's type says: hex 0000c350 is 50000. A reader that ignored the
  // type would fail on the letter c.
  EXPECT_EQ(hex.rows.front().buildId, 50000u);
  // A table without a seqn line reports 0.
  EXPECT_EQ(hex.GetSeqn(), 0u);
  const std::pair<const char*, const char*> refused[] = {
      {"Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!STRING:0\nus|00|11|5\n",
       "in PSV file '(unknown)': incorrect type for column 'BuildId'"},
      {"Region!STRING:0|BuildConfig!HEX:16\nus|00\n", "in PSV file '(unknown)': missing required column 'CDNConfig'"},
      {"Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16\nus||11\n",
       "in PSV file '(unknown)', line 2: missing data for column 'BuildConfig' (index 1)"},
  };
  for (const auto& [text, message] : refused) {
    test::LogCapture log;
    VersionInfo v;
    EXPECT_FALSE(Read(v, text));
    EXPECT_TRUE(log.Contains(message)) << log.LastMessage();
  }
}

TEST(CDNInfoTest, ServersComeFirstThenHostsAsHttp) {
  CDNInfo c;
  ASSERT_TRUE(Read(c,
                   "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
                   "## seqn = 12\n"
                   "us|qh/prod|a.cdn.test b.cdn.test|https://s.cdn.test:8443/edge|qh/config\n"
                   "eu|qh/prod|c.cdn.test d.cdn.test|::bad:: http://|\n"));
  EXPECT_EQ(c.GetSeqn(), 12u);
  // The one usable server hides both hosts of this row.
  EXPECT_EQ(c.FindEntry("us")->GetServerUrls(), (std::vector<std::string>{"https://s.cdn.test:8443/edge"}));
  test::LogCapture log;
  EXPECT_EQ(c.FindEntry("eu")->GetServerUrls(), (std::vector<std::string>{"http://c.cdn.test", "http://d.cdn.test"}));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_WARNING, "CDNInfo",
                      "invalid CDN server '::bad::' in CDN info entry for "
                      "branch 'eu'"))
      << log.LastMessage();
  EXPECT_EQ(c.FindEntry("kr"), nullptr);
  test::LogCapture refused;
  CDNInfo noHosts;
  EXPECT_FALSE(Read(noHosts, "Name!STRING:0|Path!STRING:0|Hosts!STRING:0\nus|p|\n"));
  EXPECT_TRUE(refused.Contains("missing data for column 'Hosts'"));
}

// Leaves the install key, version and activation time empty, so the tests can see how unset cells
// are written.
InstallInfoEntry Row(const char* branch, bool active) {
  InstallInfoEntry e;
  e.branch = branch;
  e.active = active;
  e.buildKey = Key::FromHex("00112233445566778899aabbccddeeff");
  e.cdnKey = Key::FromHex("ffeeddccbbaa99887766554433221100");
  e.cdnPath = "qh/prod";
  e.tags = "Linux x86_64";
  return e;
}

TEST(InstallationInfoTest, BranchesActivationAndReplacement) {
  InstallationInfo info;
  info.AddEntry(Row("us", false));
  info.AddEntry(Row("eu", false));
  // An empty name asks for the active row, not for a row whose branch is empty.
  EXPECT_EQ(info.FindBranch(""), nullptr) << "no active row";
  EXPECT_EQ(info.FindActiveBranch(), nullptr);
  info.MakeBranchActive("eu");
  ASSERT_NE(info.FindActiveEntry(), nullptr);
  EXPECT_STREQ(info.FindActiveBranch(), "eu");
  EXPECT_EQ(info.FindBranch(nullptr)->lastActivated.size(), 20u);
  EXPECT_EQ(info.FindBranch("eu")->lastActivated.back(), 'Z');

  // Goes in under the branch of the first row, so the table must stay at two rows and keep their
  // order.
  InstallInfoEntry replacement = Row("us", false);
  replacement.version = "2.0";
  info.AddEntry(replacement);
  ASSERT_EQ(info.rows.size(), 2u);
  EXPECT_EQ(info.rows.front().branch, "us") << "replaced in place";
  EXPECT_EQ(info.rows.front().version, "2.0");
  info.AddEntry(Row("", false));
  info.AddEntry(Row("", false));
  EXPECT_EQ(info.rows.size(), 4u) << "rows without a branch are always appended";

  // No row has this branch, so the call only switches off 'eu', which was active until now.
  info.MakeBranchActive("nowhere");
  for (const auto& r : info.rows) EXPECT_FALSE(r.active);
}

TEST(InstallationInfoTest, WritesOnlyTheColumnsInUseAndReadsBack) {
  InstallationInfo info;
  info.AddEntry(Row("us", true));
  std::string text = Written(info);
  // The optional columns (hosts, servers, version, keyring and key service) hold nothing in any
  // row and are left out. Install Key, Pangolin and Last Activated are just as empty, but their
  // flags keep them in the header.
  EXPECT_EQ(text,
            "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|CDN Key!HEX:16|Install Key!HEX:16|CDN Path!STRING:0|"
            "Tags!STRING:0|Pangolin!STRING:0|Last Activated!STRING:0\n"
            "us|1|00112233445566778899aabbccddeeff|ffeeddccbbaa99887766554433221100||qh/prod|Linux x86_64||\n");
  InstallationInfo back;
  ASSERT_TRUE(Read(back, text));
  EXPECT_EQ(Written(back), text);

  // Writing the copy shows that it has columns of its own, not just the rows.
  InstallationInfo copy(back);
  EXPECT_EQ(copy.rows.size(), 1u);
  EXPECT_EQ(Written(copy), text);
}

TEST(InstallationInfoTest, TheTableFileIsReadAndReplacedWhole) {
  test::TempDir dir;
  const std::string path = dir / ".build.info";
  InstallationInfo info;
  info.AddEntry(Row("us", true));
  info.AddEntry(Row("eu", false));
  ASSERT_TRUE(info.WriteFile(path));
  // The second write goes over an existing file and makes the text longer by a Version column.
  info.rows.front().version = "1.2";
  ASSERT_TRUE(info.WriteFile(path));
  InstallationInfo back;
  ASSERT_TRUE(back.ReadFile(path));
  ASSERT_EQ(back.rows.size(), 2u);
  EXPECT_EQ(back.rows.front().version, "1.2");
  EXPECT_EQ(back.rows.back().branch, "eu");
  size_t files = 0;
  // Adds 1 for each regular file, so anything left beside the table would raise the count.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no temporary file is left";

  // Blank lines are skipped; a header alone is an empty table.
  std::string text = Written(back);
  // One row has a version, so this header has ten columns. The row built from it below must have
  // ten cells, the last one empty.
  std::string header = text.substr(0, text.find('\n') + 1);
  // Holds one line with only blanks and a carriage return, and one fully empty line.
  std::istringstream onlyHeader(header + " \t\r\n\n");
  InstallationInfo empty;
  EXPECT_TRUE(empty.Read(onlyHeader, "header-only"));
  EXPECT_TRUE(empty.rows.empty());

  // A required cell left empty names the column and the file.
  test::LogCapture log;
  std::istringstream missing(header + "us|1||ffeeddccbbaa99887766554433221100||qh/prod|x|||\n");
  InstallationInfo bad;
  EXPECT_FALSE(bad.Read(missing, "named.info"));
  EXPECT_TRUE(log.Contains("in PSV file 'named.info', line 2: missing data for column 'Build Key'")) << log.All();
}

TEST(InstallationInfoTest, MadeForAProduct) {
  InstallationInfo info = MakeInstallationInfo(Key::FromHex("01"), Key::FromHex("02"), "qh/agent",
                                               {"http://127.0.0.1:8080"}, "1.0", "Linux", nullptr, Key(), nullptr);
  // The made row is already active, so it is found without a name and without a call to
  // MakeBranchActive.
  InstallInfoEntry* e = info.FindBranch(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->branch, "default");
  EXPECT_EQ(e->GetCdnUrls(), (std::vector<std::string>{"http://127.0.0.1:8080"}));
  // A null text argument ends up as an empty string in the row.
  EXPECT_EQ(e->encryptionKeyName, "");
}

TEST(KeySpanTest, HexOfASpan) {
  // Three bytes show that a span shorter than a full key keeps its length and is not padded in the
  // hex text.
  const uint8_t bytes[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(KeyFromSpan(bytes).ToHexString(), "dead01");
  std::ostringstream out;
  WriteSpanKeyHex(out, bytes);
  EXPECT_EQ(out.str(), "dead01");
  test::LogCapture log;
  crv::log::Record r(crv::log::LEVEL_INFO, "test", __FILE__, __LINE__, "key %s");
  AddSpanKeyToLog(r, bytes).Emit();
  EXPECT_TRUE(log.Contains("key dead01"));
}

}  // namespace
}  // namespace kavo
