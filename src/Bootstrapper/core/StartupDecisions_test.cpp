/*
 * Checks the startup decisions mostly through tables and paired calls in which one input changes
 * and the answer flips. Expiry is tested against a fixed time passed to Read, so those results
 * don't depend on the clock. The product and session tests do reach the real build number and hash
 * generator, and therefore check bounds and form rather than exact values.
 */
#include "src/Bootstrapper/core/StartupDecisions.h"

#include <gtest/gtest.h>

#include "base/log/qhav/Level.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/StateLoop.h"

namespace Bootstrapper {
namespace {

TEST(StartupDecisionsTest, SetupModeFromTheOptionTheStartingProgramOrTheSettings) {
  struct Case {
    const char* mode;
    bool hasProcessPath;
    const char* processFile;
    const char* bundleFile;
    bool isLauncher;
    bool setupMode;
  };
  // In the first three rows the settings say the opposite of the expected mode, so they pass only
  // if the option wins. The row with a process file but no process path shows that the name is
  // ignored without the path.
  const Case cases[] = {
      {"LAUNCHER", false, "", "", false, false},
      {"launchers", false, "", "", true, true},
      {"x", false, "", "", true, true},
      {"", true, "Quillhaven-Setup.app", "Other.app", true, true},
      {"", true, "Game.app", "Quillhaven-Setup.app", false, false},
      {"", true, ".setup", "", false, false},  // the stem is empty
      {"", true, "", "MySETUP.app", true, true},
      {"", true, "setup", "", false, true},  // no dot: the whole name
      {"", false, "Quillhaven-Setup.app", "", true, false},
      {"", false, "", "", false, true},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the expectation below has the same line for all of them.
    SCOPED_TRACE(std::string(c.mode) + "|" + c.processFile + "|" + c.bundleFile);
    EXPECT_EQ(DecideSetupMode(c.mode, c.hasProcessPath, c.processFile, c.bundleFile, c.isLauncher), c.setupMode);
  }
}

TEST(StartupDecisionsTest, SelfUpdateAndFirstState) {
  // This and the next check fix the limit: `cmdver` 1 is the last value that allows an update in a
  // restarted copy.
  EXPECT_TRUE(DecideSelfUpdateWanted(true, true, 1, false));
  EXPECT_FALSE(DecideSelfUpdateWanted(true, true, 2, false));
  // A forced update has no effect once there is a process path.
  EXPECT_FALSE(DecideSelfUpdateWanted(true, false, 0, true));
  EXPECT_TRUE(DecideSelfUpdateWanted(false, false, 0, true));
  EXPECT_FALSE(DecideSelfUpdateWanted(false, false, 0, false));
  // Without a process path `cmdver` plays no part, so 5 changes nothing.
  EXPECT_TRUE(DecideSelfUpdateWanted(false, true, 5, false));

  struct Case {
    const char* locale;
    bool selectLanguage, hasProcessPath;
    int32_t cmdver;
    int32_t state;
  };
  // An empty locale leads to the language screen even with a path and `cmdver` 3. With "enUS" and
  // `selectLanguage` set, a path or a non-zero `cmdver` is enough to skip it.
  const Case cases[] = {
      {"", false, false, 0, STATE_SELECT_LANGUAGE},       {"", false, true, 3, STATE_SELECT_LANGUAGE},
      {"enUS", false, false, 0, STATE_CHECK_ENVIRONMENT}, {"enUS", true, false, 0, STATE_SELECT_LANGUAGE},
      {"enUS", true, true, 0, STATE_CHECK_ENVIRONMENT},   {"enUS", true, false, 1, STATE_CHECK_ENVIRONMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + (c.selectLanguage ? " selectlang" : "") + (c.hasProcessPath ? " path" : ""));
    EXPECT_EQ(DecideFirstState(c.locale, c.selectLanguage, c.hasProcessPath, c.cmdver), c.state);
  }
}

TEST(StartupDecisionsTest, TheTwoProducts) {
  const KavoProductData setup = MakeSetupProductData("eu", "Quillhaven_Setup", 100, "/s");
  EXPECT_EQ(setup.productCode, "bts");
  // Holds only while the program's own build is at least the 100 passed in; the next check needs
  // it to be no more than 3000. A build number outside that range breaks one of them.
  EXPECT_EQ(setup.installedBuild, GetBuildNumber());
  EXPECT_EQ(MakeSetupProductData("eu", "b", 3000, "/s").installedBuild, 3000);
  EXPECT_FALSE(setup.usesProductConfig);
  EXPECT_TRUE(setup.fallbackBranch.empty());
  EXPECT_EQ(setup.branch, "Quillhaven_Setup");

  // Capital letters still count as "us", so no fallback is set.
  EXPECT_EQ(MakeAgentProductData("US", 7, "/a").fallbackBranch, "");
  const KavoProductData agent = MakeAgentProductData("eu", 7, "/a");
  EXPECT_EQ(agent.productCode, "agent");
  EXPECT_EQ(agent.branch, "eu");
  EXPECT_EQ(agent.fallbackBranch, "us");
  EXPECT_EQ(agent.installedBuild, 7);
  EXPECT_EQ(agent.installFolder, "/a");
  EXPECT_TRUE(agent.usesProductConfig);
}

TEST(EmbeddedDataTest, ExpiryKeepsOrDropsTheData) {
  // Equals 1700000000000 ms, the value in the fourth row; the rows ending in 1 expire one
  // millisecond later and are still in use.
  const uint64_t now = 1700000000000000ull;  // microseconds
  struct Case {
    std::string text;
    bool expired;
    bool kept;
    std::string session;
  };
  // A number or a word as "expires_at" sets no expiry. The row with session 7 shows that data can
  // be kept while a member that isn't a string reads as empty.
  const Case cases[] = {
      {R"({"expires_at":"1","session":"abc"})", true, false, ""},
      {R"({"expires_at":1,"session":"abc"})", false, true, "abc"},
      {R"({"expires_at":"soon","session":"abc"})", false, true, "abc"},
      {R"({"expires_at":"1700000000000","session":"abc"})", true, false, ""},  // exactly now
      {R"({"expires_at":"1700000000001","session":"abc"})", false, true, "abc"},
      {R"({"expires_at":"+1700000000001","session":7})", false, true, ""},
      {R"({"expires_at":"-1","session":"abc"})", true, false, ""},  // -1000 as a signed product
      {R"({"session":"abc")", false, false, ""},                    // malformed
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const EmbeddedData d = EmbeddedData::Read(c.text, now);
    EXPECT_EQ(d.Expired(), c.expired);
    // The kept text must be the input character for character, not a rewritten form of the parsed
    // object.
    EXPECT_EQ(d.Kept(), c.kept ? c.text : "");
    EXPECT_EQ(d.Member("session"), c.session);
  }
}

TEST(EmbeddedDataTest, MetadataIsTheOptionElseTheKeptTextInBase64) {
  const EmbeddedData d = EmbeddedData::Read(R"({"client_id":"c"})", 0);
  EXPECT_EQ(d.Member("client_id"), "c");
  EXPECT_EQ(d.Metadata("opt"), "opt");
  EXPECT_EQ(d.Metadata(""), "eyJjbGllbnRfaWQiOiJjIn0=");
  // An expiry of 1 ms is 1000 microseconds, already past at 2000, so there is no kept text to
  // encode.
  EXPECT_EQ(EmbeddedData::Read(R"({"expires_at":"1"})", 2000).Metadata(""), "");
}

TEST(SessionHashTest, EmbeddedInSetupModeElseGenerated) {
  // Starts as true so that the check for false proves the function wrote it.
  bool generated = true;
  EXPECT_EQ(DecideSessionHash(true, "abc", generated), "abc");
  EXPECT_FALSE(generated);
  // The same embedded session is passed again, but outside setup mode it must not be used.
  const std::string made = DecideSessionHash(false, "abc", generated);
  EXPECT_TRUE(generated);
  ASSERT_FALSE(made.empty());
  // Digits only, which also rules out that "abc" came through.
  EXPECT_EQ(made.find_first_not_of("0123456789"), std::string::npos) << made;
  // An empty embedded session in setup mode also leads to a new hash, and two generated ones are
  // expected to differ.
  EXPECT_NE(DecideSessionHash(true, "", generated), made);
  EXPECT_TRUE(generated);
}

TEST(LibraryLogTest, MessageAfterTheFirstBracketAndLevels) {
  // Here "]" is followed by "{" and not by a space, so there is no mark and the whole line stays.
  EXPECT_EQ(LibraryLogMessage("[20261219T11:00:00]{42} INF: plain"), "[20261219T11:00:00]{42} INF: plain");
  EXPECT_EQ(LibraryLogMessage("[a] b] c"), "b] c");
  EXPECT_EQ(LibraryLogMessage(""), "");
  EXPECT_EQ(LibraryLogLevel(2), qhav::log::LEVEL_INFO);
  EXPECT_EQ(LibraryLogLevel(3), qhav::log::LEVEL_WARNING);
  EXPECT_EQ(LibraryLogLevel(4), qhav::log::LEVEL_ERROR);
  EXPECT_EQ(LibraryLogLevel(5), qhav::log::LEVEL_FATAL);
  // One level below the mapped range and one above it.
  EXPECT_EQ(LibraryLogLevel(1), qhav::log::LEVEL_DEBUG);
  EXPECT_EQ(LibraryLogLevel(9), qhav::log::LEVEL_DEBUG);
}

}  // namespace
}  // namespace Bootstrapper
