/*
 * Tests the error texts from the stored table bytes up to the finished message, code text and help
 * address. Tests that need the shared registry use a fixture that fills it before and empties it
 * after each one; the others call the functions directly or build an ErrorTable of their own. The
 * expected strings are taken from the stored tables, so a changed text or code list there has to
 * be matched here.
 */
#include "src/Bootstrapper/ErrorCodes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/Bootstrapper/ErrorTables.h"
#include "src/Bootstrapper/StoredErrorTables.h"

namespace Bootstrapper {

namespace {

const char* const kLocales[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

// The registry is static and outlives a single test. Clearing it in TearDown keeps a locale or
// reader of one test from showing up in the next.
class Registry : public testing::Test {
 protected:
  void SetUp() override { ErrorTables::Initialize("enUS"); }
  void TearDown() override { ErrorTables::Clear(); }
};

TEST(ErrorCodes, CodeTextsHaveTheTagsAndEightHexDigits) {
  EXPECT_EQ(GetBootstrapperErrorCode(12), "CRVQHTBTS0000000C");
  EXPECT_EQ(GetBootstrapperErrorCode(90), "CRVQHTBTS0000005A");
  EXPECT_EQ(GetBootstrapperErrorCode(1000), "CRVQHTBTS000003E8");
  // A negative code is printed as its 32-bit two's complement pattern, still eight digits long.
  EXPECT_EQ(GetBootstrapperErrorCode(-1), "CRVQHTBTSFFFFFFFF");
  EXPECT_EQ(GetAgentErrorCode(2), "CRVQHTAGT00000002");
  EXPECT_EQ(GetAgentErrorCode(2999), "CRVQHTAGT00000BB7");
  // One byte short of the 18 needed: the call must refuse before it writes, so the old content has
  // to survive.
  char small[17] = "untouched";
  EXPECT_FALSE(FormatErrorCode("QHT", "BTS", 12, small, sizeof small));
  EXPECT_STREQ(small, "untouched");
  char exact[18];
  EXPECT_TRUE(FormatErrorCode("QHT", "AGT", 1, exact, sizeof exact));
  EXPECT_STREQ(exact, "CRVQHTAGT00000001");
}

TEST(ErrorCodes, SubstitutionFillsOnlyWholePlaceholders) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    const char* result;
  };
  // The cases cover a name that is the start of a longer one, a value that looks like its own
  // placeholder, both suffixes, an unknown suffix, a missing closing brace, an empty value and a
  // text without placeholders.
  const Case cases[] = {
      {"a {file} b {filename} c", "file", "X", "a X b {filename} c"},
      {"{filename}{filename}", "filename", "{filename}", "{filename}{filename}"},
      {"size {n:bytes} rate {n:bps}", "n", "7", "size 7 rate 7"},
      {"{n:other}", "n", "7", "{n:other}"},
      {"end {file", "file", "X", "end {file"},
      {"{x}", "x", "", ""},
      {"none here", "x", "1", "none here"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    SubstituteParameters(text, c.name, c.value);
    EXPECT_EQ(text, c.result) << c.text;
  }
}

TEST(ErrorCodes, MessagesAreEmptyWithoutTheRegistry) {
  // Cleared explicitly, since this test runs outside the fixture and must not depend on what ran
  // before it.
  ErrorTables::Clear();
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "");
  EXPECT_EQ(GetAgentErrorMessage(2, {}), "");
}

TEST_F(Registry, MessagesFollowTheLocaleAndFillParameters) {
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "Your hard drive is full! Please clear some space and try again.");
  const std::string english14 = GetBootstrapperErrorMessage(14, {{"filename", "/Users/a/Quillhaven"}});
  EXPECT_EQ(english14,
            "We can't continue because there's a file named \"Quillhaven\" in your ProgramData "
            "folder (\"/Users/a/Quillhaven\"). Please delete it and try again.");
  const std::string english = GetBootstrapperErrorMessage(12, {});
  ErrorTables::SetLocale("frFR");
  const std::string french = GetBootstrapperErrorMessage(12, {});
  EXPECT_NE(french, english);
  // Compared with a direct lookup by locale, so the French wording need not be repeated here.
  EXPECT_EQ(french, ErrorTables::Find("BTS")->GetMessage(12, "frFR"));
  // An unknown locale is refused by each reader and leaves its current one in place, so the text
  // stays French.
  ErrorTables::SetLocale("xxXX");
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), french);
  ErrorTables::SetLocale("enUS");
  EXPECT_EQ(GetBootstrapperErrorMessage(12, {}), "Your hard drive is full! Please clear some space and try again.");
}

TEST_F(Registry, UnknownAgentCodeFallsBackToTheGenericMessage) {
  // The fallback builds its own parameter list: the message shows 999, not the "ignored" passed
  // in.
  EXPECT_EQ(GetAgentErrorMessage(999, {{"error_code", "ignored"}, {"game_name", "G"}}),
            "Whoops! Looks like something broke. Error Code: 999");
  // This code has a text of its own, so here the caller's parameters are the ones filled in.
  EXPECT_EQ(GetAgentErrorMessage(802, {{"error_message", "Disc 2"}}), "Please insert the disc labeled Disc 2.");
  EXPECT_EQ(GetBootstrapperErrorMessage(5, {}), "");  // not in the table
}

// The Agent client's own code for a refused request (HTTP 400 or 405): no
// login is part of a setup run, so none is asked for, in any locale.
TEST_F(Registry, ARefusedAgentRequestIsToldAsSuch) {
  EXPECT_EQ(GetAgentErrorMessage(2300, {}),
            "The Corvanta Update Agent turned down a request of the setup program. Please wait one minute and try "
            "again.");
  const ErrorTable* agent = ErrorTables::Find("AGT");
  ASSERT_NE(agent, nullptr);
  for (const char* locale : {"deDE", "frFR", "jaJP", "zhCN"}) {
    const std::string text = agent->GetMessage(2300, locale);
    EXPECT_NE(text.find("Corvanta"), std::string::npos) << locale << ": " << text;
  }
}

TEST_F(Registry, EveryLocaleHoldsEveryCodeWithTheEnglishPlaceholders) {
  // Collects the distinct "{...}" pieces of a text. A set ignores order and repetition, so a
  // translation may move a placeholder but not lose, add or rename one.
  auto placeholders = [](const std::string& text) {
    std::set<std::string> names;
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1))
      names.insert(text.substr(open, text.find('}', open) - open + 1));
    return names;
  };
  // The 39 codes expected in the "BTS" table. The damaged-table test below computes its directory
  // offset from the same count.
  const int bts[] = {10, 11, 12, 13, 14, 15, 16, 35, 36, 37, 40, 41, 50, 51, 52, 53, 54,  55,   70,  71,
                     72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 90, 91, 92, 93, 94, 100, 1001, 2000};
  const ErrorTable* setup = ErrorTables::Find("BTS");
  const ErrorTable* agent = ErrorTables::Find("AGT");
  // An assertion rather than an expectation, because the loops below dereference both pointers.
  ASSERT_TRUE(setup && setup->Valid() && agent && agent->Valid());
  for (const char* locale : kLocales) {
    for (int code : bts) {
      const char* text = setup->GetMessage(code, locale);
      ASSERT_NE(text, nullptr) << locale << " " << code;
      EXPECT_EQ(placeholders(text), placeholders(setup->GetMessage(code, "enUS"))) << locale << code;
    }
    const std::string pid = agent->GetMessage(2501, locale);
    // This text names its own locale, so a lookup that read another locale's block would be
    // noticed.
    EXPECT_EQ(pid, "(" + std::string(locale) + ") PH AGT_ERROR_PID_NOT_FOUND (2501)");
    const std::string spec = agent->GetMessage(2511, locale);
    // The stored text holds a backslash and an 'n' as two characters, not a line break; the lookup
    // returns them unchanged.
    EXPECT_NE(spec.find("{current_spec}\\n"), std::string::npos) << locale;
    EXPECT_NE(spec.find("\\n\\n"), std::string::npos) << locale;
    EXPECT_NE(agent->GetMessage(3003, locale), nullptr);
  }
  EXPECT_EQ(std::string(agent->GetMessage(2511, "enUS")),
            "We can't install {game_name} because your operating system doesn't meet the minimum "
            "specs to run it.\\n\\nYour OS: {current_spec}\\nMinimum: {min_spec}");
}

// Each entry breaks one bound that validation checks: the header, the directory, the end of the
// texts, the final NUL, the two counts and two block offsets. The count 0x40000000 times 4 is
// 2^32, which would wrap to 0 in 32 bits, and 0xFFFFFFF0 plus 4 * 39 would wrap to 140, so both
// also test that the sums are made in 64 bits.
TEST(ErrorTable, DamagedTableAnswersNothingAndReadsNothingOutside) {
  const std::string good(reinterpret_cast<const char*>(stored_tables::kStoredBTSTable),
                         stored_tables::kStoredBTSTableSize);
  // Overwrites four bytes in little-endian order, the order in which the reader takes them.
  auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // The header's 12 bytes and 39 codes of 4 bytes put the locale directory at offset 168. An entry
  // has 8 bytes with the block offset in its second half, hence the "+ 4" below.
  const size_t directory = 12 + 4 * 39;
  std::string noNul = good;
  noNul.back() = 'x';
  const std::vector<std::string> damaged = {
      good.substr(0, 8),
      good.substr(0, directory + 4),
      good.substr(0, good.size() - 10),
      noNul,
      put32(good, 4, 0xFFFFFFFFu),
      put32(good, 8, 0x40000000u),
      put32(good, directory + 4, static_cast<uint32_t>(good.size())),
      put32(good, directory + 8 * 2 + 4, 0xFFFFFFF0u),
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    // A copy of exactly the damaged size, so that ASan sees any read beyond it.
    std::vector<unsigned char> bytes(damaged[i].begin(), damaged[i].end());
    ErrorTable table(bytes.data(), bytes.size());
    EXPECT_FALSE(table.Valid()) << i;
    EXPECT_FALSE(table.Error().empty()) << i;
    EXPECT_EQ(table.GetMessage(12), nullptr) << i;
    EXPECT_FALSE(table.SetLocale("enUS")) << i;
  }
  // The same bytes undamaged must pass, which shows that the refusals above come from the damage.
  std::vector<unsigned char> bytes(good.begin(), good.end());
  ErrorTable table(bytes.data(), bytes.size());
  EXPECT_TRUE(table.Valid());
  EXPECT_EQ(table.GetMessage(12, "xxXX"), nullptr);
  // Fewer than four letters match no locale, while anything after the fourth is ignored.
  EXPECT_FALSE(table.SetLocale("frF"));
  EXPECT_TRUE(table.SetLocale("frFRextra"));
}

TEST(ErrorCodes, HelpAddressAndExceptionTexts) {
  // The expected address starts from the current setting, so the check holds for any base address.
  EXPECT_EQ(BuildErrorHelpUrl("enUS", GetBootstrapperErrorCode(90)),
            GetRedirectServiceAddress() + "/App/enUS/setup/error/CRVQHTBTS0000005A");
  EXPECT_EQ(ToString(BootstrapperException(15, {{"directory", "/tmp/x"}})),
            "BootstrapperException(code=CRVQHTBTS0000000F, details={directory=/tmp/x})");
  // The details come out ordered by name, although "b" was given first.
  EXPECT_EQ(ToString(AgentException(2, {{"b", "2"}, {"a", "1"}})),
            "AgentException(code=CRVQHTAGT00000002, details={a=1,b=2})");
  // Agent code 0 is shown as a setup error instead: 0x3E8 is 1000, under the "BTS" tag.
  EXPECT_EQ(ToString(AgentException(0, {})), "BootstrapperException(code=CRVQHTBTS000003E8, details={})");
  NativeException native;
  EXPECT_EQ(native.code, 16);
  EXPECT_TRUE(native.alert);
  EXPECT_FALSE(AgentException(5, {}).alert);
}

}  // namespace
}  // namespace Bootstrapper
