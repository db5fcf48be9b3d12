/*
 * Checks what a Locator makes of the installer options, the settings and a scratch folder tree.
 * Options and settings are in place before a Locator is built, because the constructor reads them;
 * a changed one needs a new object. Locale changes and later folders reach an existing object
 * through SetLocale and through getters that look again. FindPlatformFolder and TrimTrailingBlanks
 * are tried without an object.
 */
#include "src/Bootstrapper/core/Locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/string/Path.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/core/testsupport/RunFolders.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

// Each mkdir makes one level and its result is ignored, so a parent must stand before its children
// in the list. A wrong order shows up only as a failed expectation later on.
void MakeFolders(const ScratchFolder& root, std::initializer_list<const char*> folders) {
  for (const char* folder : folders) ::mkdir((root / folder).c_str(), 0755);
}

// The tests use scratch_ and Options() of the base, and count on its options naming "platform" and
// "game" in the scratch folder.
class LocatorTest : public testing::RunFolders {};

TEST_F(LocatorTest, PlatformFolderFromTheProgramsPlace) {
  MakeFolders(scratch_, {"X", "X/apps", "X/apps/quillhaven", "X/apps/quillhaven/bin", "Y", "Y/apps",
                         "Y/apps/quillhaven", "Z", "Z/Apps", "Z/Apps/Quillhaven"});
  // The marker lies in X alone. Y has the same apps/quillhaven layout without it, so this file is
  // all that parts the second case from the third.
  scratch_.Write("X/.agent.db", "");
  struct Case {
    std::string folder;
    std::string platform;
  };
  const Case cases[] = {
      {scratch_ / "X/apps/quillhaven/bin", scratch_ / "X/apps/quillhaven"},
      {scratch_ / "X/apps/quillhaven", scratch_ / "X/apps/quillhaven"},
      // Without ".agent.db" above it, only an Apps/Quillhaven inside counts.
      {scratch_ / "Y/apps/quillhaven", ""},
      {scratch_ / "Z", scratch_ / "Z/Apps/Quillhaven"},
  };
  for (const Case& c : cases) EXPECT_EQ(Locator::FindPlatformFolder(c.folder), c.platform) << c.folder;
}

TEST_F(LocatorTest, FoldersFromOptionsAndTheirDefaults) {
  {
    Locator locator;
    EXPECT_EQ(locator.platformFolder, scratch_ / "platform");
    EXPECT_EQ(locator.agentFolder, scratch_ / "platform/Agent");
    EXPECT_EQ(locator.agentAppPath, scratch_ / "platform/Agent/Agent.app");
    EXPECT_EQ(locator.setupBaseFolder, scratch_ / "platform/Setup");
    // This folder keeps its trailing slash, unlike the platform, Agent and Setup folders above.
    EXPECT_EQ(locator.processFolder, scratch_ / "game/");
    EXPECT_EQ(locator.processFileName, "Game.app");
    EXPECT_TRUE(locator.hasProcessPath);
  }
  Options().agentdir = scratch_ / "elsewhere/Agent";
  Options().setupdir = scratch_ / "elsewhere/Setup";
  Locator locator;
  EXPECT_EQ(locator.agentFolder, scratch_ / "elsewhere/Agent");
  EXPECT_EQ(locator.setupBaseFolder, scratch_ / "elsewhere/Setup");
}

TEST_F(LocatorTest, NoPlatformFolderFallsBackToTheSharedDataFolder) {
  // Without the option the locator has to look for the folder itself.
  Options().qhavdir.clear();
  Locator locator;
  EXPECT_FALSE(locator.platformFolderFound);
  // The rest of the path depends on the user running the test, so the last part alone is compared.
  EXPECT_EQ(Corvanta::Path::GetFileName(locator.platformFolder.c_str()), std::string("Quillhaven"));
  // An assertion rather than an expectation, since the lines below index both entries.
  ASSERT_EQ(locator.GetPermissionCheckPaths().size(), 2u);
  EXPECT_EQ(locator.GetPermissionCheckPaths()[0], std::make_pair(locator.platformFolder, -1));
  EXPECT_EQ(locator.GetPermissionCheckPaths()[1].second, 2);
}

TEST_F(LocatorTest, LocaleSources) {
  struct Case {
    std::string option;
    std::string launcherDb;  // beside the program that started the run; "-" for none
    std::string defaultLocale;
    std::string initial;
  };
  // The option wins over the file and the file over the default. "frfr" comes out as "frFR";
  // "deDE\n" has five bytes, not four, so that file counts for nothing and "esES" is taken.
  const Case cases[] = {
      {"frfr", "deDE", "enUS", "frFR"},
      {"", "deDE", "enUS", "deDE"},
      {"", "deDE\n", "esES", "esES"},
      {"", "-", "koKR", "koKR"},
      // A code the string table does not know takes the table's fallback.
      {"", "xxYY", "koKR", "enUS"},
  };
  for (const Case& c : cases) {
    Options().locale = c.option;
    Settings::Instance().defaultLocale = c.defaultLocale;
    ::unlink((scratch_ / "game/Launcher.db").c_str());
    // The file of the case before has just been removed, so "-" really means that there is none.
    if (c.launcherDb != "-") scratch_.Write("game/Launcher.db", c.launcherDb);
    Locator locator;
    EXPECT_EQ(locator.initialLocale, c.initial) << c.option << "/" << c.launcherDb;
    // Even a locale given as an option lands in initialLocale only; locale is still empty after
    // construction.
    EXPECT_EQ(locator.locale, "");
  }
}

TEST_F(LocatorTest, AnInstalledGamesLocaleWhenNothingElseNamesOne) {
  Settings::Instance().defaultLocale.clear();
  Settings::Instance().determineLocaleType = "asv";
  // With the default locale cleared, the name of the folder under game/Data is what supplies the
  // code.
  MakeFolders(scratch_, {"game/Data", "game/Data/koKR"});
  Locator locator;
  EXPECT_EQ(locator.initialLocale, "koKR");
}

TEST_F(LocatorTest, RegionSources) {
  struct Case {
    std::string option;
    std::string defaultRegion;
    std::string locale;
    int32_t cmdver;
    std::string region;
  };
  // The option comes before the default, and the default before the locale, where "koKR" gives
  // "KR". With cmdver at 1, as PlanRestart sets it for a restarted copy, the locale is not used
  // and the region stays empty.
  const Case cases[] = {
      {"EU", "US", "", 0, "EU"},
      {"", "KR", "", 0, "KR"},
      {"", "", "koKR", 0, "KR"},
      {"", "", "koKR", 1, ""},
  };
  for (const Case& c : cases) {
    Options().region = c.option;
    Options().locale = c.locale;
    Options().cmdver = c.cmdver;
    Settings::Instance().defaultRegion = c.defaultRegion;
    Locator locator;
    EXPECT_EQ(locator.configuredRegion, c.region) << c.option << c.defaultRegion << c.locale << c.cmdver;
  }
}

TEST_F(LocatorTest, PatchUrlFromTheOptionUntilTheLocaleChanges) {
  Options().patchurl = "http://127.0.0.1:9/patch";
  Options().region = "EU";
  Locator locator;
  EXPECT_EQ(locator.BuildPatchUrl("bts"), "http://127.0.0.1:9/patch/bts");
  locator.SetLocale("enUS");
  // SetLocale drops the address taken from the option. The new one is built from the region in
  // lower case: "EU" gives the host prefix "eu".
  EXPECT_EQ(locator.BuildPatchUrl("bts"), "http://eu" + GetPatchServiceHostSuffix() + ":1119/bts");
}

TEST_F(LocatorTest, SetupFolderAndUid) {
  Settings::Instance().productCode = "QHAV";
  Settings::Instance().productUid = "Quillhaven";
  Settings::Instance().hasGameMap = false;
  Settings::Instance().hasLocaleSpecificUid = true;
  {
    Locator locator;
    // The folder name is the product code in lower case with "_2" added, so "QHAV" gives "qhav_2".
    EXPECT_EQ(locator.GetSetupFolder(), scratch_ / "platform/Setup/qhav_2");
    EXPECT_EQ(locator.GetInstalledSetupPath(),
              scratch_ / ("platform/Setup/qhav_2/" + Settings::Instance().baseSetupName + ".app"));
    // No setup program exists in the scratch folder, which reads as build 0.
    EXPECT_EQ(locator.GetInstalledSetupBuild(), 0);
    locator.SetLocale("deDE");
    EXPECT_EQ(locator.GetUid(), "quillhaven_dede");
    // The second change must discard the uid worked out for the first, or "quillhaven_dede" would
    // come back again.
    locator.SetLocale("frFR");
    EXPECT_EQ(locator.GetUid(), "quillhaven_frfr");
  }
  Settings::Instance().hasGameMap = true;
  // With a game map the product code no longer names the folder. A new object is needed, as the
  // setup folder is kept once worked out.
  Locator locator;
  EXPECT_EQ(locator.GetSetupFolder(), scratch_ / "platform/Setup/super.strapper_2");
}

// One Locator serves all the steps: the folders are made after it, so every call has to read the
// disk again.
TEST_F(LocatorTest, LatestAgentBuild) {
  Locator locator;
  EXPECT_EQ(locator.GetLatestAgentBuild(1), -1);
  MakeFolders(scratch_, {"platform/Agent", "platform/Agent/Agent.app"});
  EXPECT_EQ(locator.GetLatestAgentBuild(1), 0);
  MakeFolders(scratch_, {"platform/Agent/Agent.120", "platform/Agent/Agent.120/Agent.app",
                         "platform/Agent/Agent.beta.130", "platform/Agent/Agent.beta.130/Agent.app"});
  // Mask 1 counts "Agent.120" and mask 2 "Agent.beta.130". In -1 every bit is set, so both count
  // and the higher build, 130, wins.
  EXPECT_EQ(locator.GetLatestAgentBuild(1), 120);
  EXPECT_EQ(locator.GetLatestAgentBuild(2), 130);
  EXPECT_EQ(locator.GetLatestAgentBuild(-1), 130);
}

TEST(TrimTrailingBlanks, RemovesBlanksTabsAndBackslashes) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // The first text loses four characters of three kinds in mixed order. A text of nothing else
  // ends up empty, inner blanks stay, and a forward slash is not trimmed.
  const Case cases[] = {{"a \t\\ ", "a"}, {"a b", "a b"}, {" \\", ""}, {"", ""}, {"/x/", "/x/"}};
  for (const Case& c : cases) {
    std::string text = c.text;
    TrimTrailingBlanks(text);
    EXPECT_EQ(text, c.trimmed);
  }
}

}  // namespace
}  // namespace Bootstrapper
