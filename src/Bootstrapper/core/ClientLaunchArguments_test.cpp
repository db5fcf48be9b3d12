/*
 * Checks, as exact ordered lists, the arguments the client is started with for launches to install
 * and to run. A case parses a setup command line, copies its options into the process-wide
 * installer options, makes a Locator and hands it with the command line to
 * BuildClientLaunchArguments. Those options, Settings and the code signature settings are shared
 * by the whole process, so what a test changes is put back afterwards. The last test passes a
 * built list on to LaunchProgram and compares it with what the started stub recorded.
 */
#include "src/Bootstrapper/core/ClientLaunchArguments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/process/CodeSignature.h"
#include "peers/client_stub/ClientStub.h"
#include "peers/pki/TestAuthority.h"
#include "src/Agent/GameData.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/core/AgentManager.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

class ClientLaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    ui::testing::ShippedBundle::Use();
    saved_ = Settings::Instance();
    Settings::Instance().productUid = "quillhaven";
    Settings::Instance().hasLocaleSpecificUid = false;
    Settings::Instance().isAurelleTool = false;
    // With no default region, a test without --region expects no installregion or setregion in its
    // list.
    Settings::Instance().defaultRegion.clear();
  }
  void TearDown() override {
    // Options or a tool flag left behind would change the lists that later tests in this process
    // build.
    GetInstallerOptions() = InstallerOptions{};
    Settings::Instance() = saved_;
  }
  // The locator of a run given these arguments, with the locale chosen.
  std::unique_ptr<Locator> Run(const Args& arguments) {
    setup_.Parse(arguments);
    // The global options are replaced whole and pointed at the scratch folder before the Locator
    // is made, so it cannot pick up an earlier run's values. Tests then pass the same setup_ to
    // the builder, which takes the unrecognised arguments from it.
    GetInstallerOptions() = setup_.Options();
    GetInstallerOptions().qhavdir = scratch_.path();
    auto locator = std::make_unique<Locator>();
    locator->SetLocale("deDE");
    return locator;
  }

  Corvanta::File::testing::ScratchFolder scratch_;
  InstallerCommandLine setup_;
  Settings saved_;
};

TEST_F(ClientLaunchTest, LaunchToInstall) {
  auto locator = Run({"--region=EU", "--installlocale=frFR", "--foo", "plain"});
  // The trailing blanks and backslash must be trimmed, leaving "meta" in the last argument.
  locator->externalMetadata = "meta \t\\ ";
  const Args args = BuildClientLaunchArguments(*locator, setup_, {true, true, {"SG", "SG"}});
  // Two locales are kept apart here: installlocale stays frFR from the command line, while
  // setlanguage takes deDE from the locator. --region=EU gives both installregion and setregion,
  // and the looked-up SG shows only in the detected options. --foo and plain keep their order
  // behind the sorted options.
  EXPECT_EQ(args, (Args{"--detected-country=SG", "--detected-region=SG", "--game=quillhaven", "--install",
                        "--installlocale=frFR", "--installregion=EU", "--setlanguage=deDE", "--setregion=EU",
                        "--torrentinstall", "--foo", "plain", "Client.ExternalMetadata=meta"}));
}

TEST_F(ClientLaunchTest, AFailedLookupStillNamesTheDefaultRegion) {
  auto locator = Run({});
  // An empty country drops --detected-country altogether. As installedThisRun is false,
  // setlanguage and setregion are absent too, and without an installlocale argument the locator's
  // deDE is used.
  const Args args = BuildClientLaunchArguments(*locator, setup_, {true, false, {"US", ""}});
  EXPECT_EQ(args, (Args{"--detected-region=US", "--game=quillhaven", "--install", "--installlocale=deDE",
                        "--torrentinstall"}));
}

TEST_F(ClientLaunchTest, ALaunchFromInstallMediaNamesTheMediaAndTheirInstallVersion) {
  struct Case {
    const char* name;
    const char* marker;   // in the media folder
    std::string setupDb;  // empty: no "Setup.db"
    Args expected;        // "<media>" stands for the media folder
  };
  // With disc.id the tomepath is the folder itself, with an installer tome it is that file, and
  // only the UVKE ending adds --encrypted. The version is read from either MajorInstallVer or
  // expansion in Setup.db, and its option is left out when there is no such file. --diskinstall
  // stands in place of --torrentinstall.
  const Case cases[] = {
      {"disc",
       "disc.id",
       "title=Q\nMajorInstallVer = 5\n",
       {"--detected-region=US", "--diskinstall", "--game=quillhaven", "--install", "--installlocale=deDE",
        "--majorinstallver=5", "--tomepath=<media>"}},
      {"tome",
       "Installer Tome 1.UVKE",
       "expansion=3\n",
       {"--detected-region=US", "--diskinstall", "--encrypted", "--game=quillhaven", "--install",
        "--installlocale=deDE", "--majorinstallver=3", "--tomepath=<media>/Installer Tome 1.UVKE"}},
      {"no version",
       "Installer Tome 1.UVK",
       "",
       {"--detected-region=US", "--diskinstall", "--game=quillhaven", "--install", "--installlocale=deDE",
        "--tomepath=<media>/Installer Tome 1.UVK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string media = scratch_.path() + "/" + c.name;
    ASSERT_EQ(::mkdir(media.c_str(), 0755), 0);
    scratch_.Write(std::string(c.name) + "/" + c.marker, "x");
    if (!c.setupDb.empty()) scratch_.Write(std::string(c.name) + "/Setup.db", c.setupDb);
    InstallerCommandLine setup;
    setup.Parse({"--mediadir=" + media});
    GetInstallerOptions() = setup.Options();
    GetInstallerOptions().qhavdir = scratch_.path();
    Locator locator;
    locator.SetLocale("deDE");
    Args expected = c.expected;
    for (std::string& argument : expected) {
      // 7 is the length of "<media>"; whatever follows it stays, so a tome's file name ends up
      // behind the real folder.
      if (const size_t at = argument.find("<media>"); at != std::string::npos) argument.replace(at, 7, media);
    }
    EXPECT_EQ(BuildClientLaunchArguments(locator, setup, {true, false, {"US", ""}}), expected);
  }
}

TEST_F(ClientLaunchTest, LaunchToRunNamesTheGamesFolder) {
  struct Case {
    Args arguments;
    std::string gamepath;
  };
  // A given gamepath loses its trailing space and backslash, whereas the folder taken from
  // processpath keeps its final slash.
  const Case cases[] = {
      {{"--gamepath=/games/Qx2 \\"}, "/games/Qx2"},
      // Started by a game's launcher: that program's folder.
      {{"--processpath=/games/Asv/Launcher.app"}, "/games/Asv/"},
  };
  for (const Case& c : cases) {
    InstallerCommandLine setup;
    setup.Parse(c.arguments);
    GetInstallerOptions() = setup.Options();
    GetInstallerOptions().qhavdir = scratch_.path();
    Locator locator;
    EXPECT_EQ(BuildClientLaunchArguments(locator, setup, {false, false, {}}),
              (Args{"--game=quillhaven", "--gamepath=" + c.gamepath}));
  }
  // With neither argument given, the locator's own program folder is the fallback.
  auto locator = Run({});
  EXPECT_EQ(BuildClientLaunchArguments(*locator, setup_, {false, false, {}}),
            (Args{"--game=quillhaven", "--gamepath=" + locator->programFolder}));
}

TEST_F(ClientLaunchTest, TheDesktopAppsToolGetsNoGameOptions) {
  // Set ahead of Run, so the Locator is also made with the flag on.
  Settings::Instance().isAurelleTool = true;
  auto locator = Run({"--region=KR"});
  locator->externalMetadata = "m";
  EXPECT_EQ(BuildClientLaunchArguments(*locator, setup_, {true, true, {"KR", "KR"}}),
            (Args{"--detected-country=KR", "--detected-region=KR", "--setlanguage=deDE", "--setregion=KR",
                  "Client.ExternalMetadata=m"}));
  // The locator still holds metadata and the region is still given, yet a launch to run passes on
  // neither.
  EXPECT_EQ(BuildClientLaunchArguments(*locator, setup_, {false, false, {}}), Args{});
}

// The direct launch, end to end: the client stub records exactly what it was
// started with, and a stub whose signature does not hold never starts.
TEST_F(ClientLaunchTest, TheInstalledClientStartsWithTheseArgumentsOnlyWhenSigned) {
  peers::TestAuthority authority(scratch_.path(), "authority");
  const auto signer = authority.IssueSigner("signer", "Corvanta Entertainment, Inc.");
  Corvanta::System::CodeSignatureSettings trust;
  trust.trustAnchorFile = authority.CertificateFile();
  Corvanta::System::SetCodeSignatureSettings(trust);
  // Its destructor puts the default signature settings back even when a failed ASSERT leaves the
  // test early.
  struct Restore {
    ~Restore() { Corvanta::System::SetCodeSignatureSettings({}); }
  } restore;

  auto locator = Run({"--region=EU", "--installlocale=frFR", "--foo", "two words"});
  const Args args = BuildClientLaunchArguments(*locator, setup_, {true, true, {"SG", "SG"}});
  struct Case {
    const char* name;
    bool alter;
  };
  for (const Case& c : {Case{"signed", false}, Case{"altered", true}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = scratch_.path() + "/" + c.name;
    const std::string bundle = peers::MakeClientStubBundle(folder, signer);
    // One space added after signing is enough: the plist no longer matches what the signature
    // covers.
    if (c.alter) std::ofstream(bundle + "/Contents/Info.plist", std::ios::app) << " ";
    Agent::ServerData status;
    status.statusKnown = true;
    status.installed = true;
    status.install_dir = folder;
    // The binary's own arguments follow, less those the caller already gives.
    status.binaries["game"] = {peers::kClientStubExecutable, "", {"--setlanguage=deDE", "-windowed"}};
    peers::StubLaunch launch;
    if (c.alter) {
      EXPECT_FALSE(LaunchProgram(&status, args));
      EXPECT_FALSE(peers::TakeStubLaunch(bundle, &launch));
      continue;
    }
    ASSERT_TRUE(LaunchProgram(&status, args));
    // The stub runs as its own process, so its record may appear only after LaunchProgram has
    // returned.
    ASSERT_TRUE(peers::WaitForStubLaunch(bundle, &launch));
    // args already holds --setlanguage=deDE, so of the binary's two arguments only -windowed is
    // added, at the end. "two words" must arrive as one argument, not split at its space.
    Args expected = args;
    expected.push_back("-windowed");
    EXPECT_EQ(launch.arguments, expected);
  }
}

}  // namespace
}  // namespace Bootstrapper
