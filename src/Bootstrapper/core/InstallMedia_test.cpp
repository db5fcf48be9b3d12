#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "archive/api/FileOpen.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "base/file/testsupport/ScratchFolder.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

std::string SetupArchiveBytes(bool withPlatformFiles) {
  archive_testing::ArchiveLayout layout;
  layout.hashCount = 32;
  std::string listfile = "Launcher.db\r\n";
  layout.files = {{"Launcher.db", "frFR"}};
  if (withPlatformFiles) {
    layout.files.push_back({"Quillhaven\\Setup.app\\Info.plist", "<plist/>"});
    listfile += "Quillhaven\\Setup.app\\Info.plist\r\n";
  }
  layout.files.push_back({"(listfile)", listfile});
  return archive_testing::BuildArchive(layout).bytes;
}

std::string TomeBytes() {
  archive_testing::ArchiveLayout layout;
  layout.files = {{kSetupArchiveName, SetupArchiveBytes(true)}, {"(listfile)", std::string(kSetupArchiveName) + "\r\n"}};
  return archive_testing::BuildArchive(layout).bytes;
}

class InstallMediaTest : public testing::Test {
 protected:
  void SetUp() override {
    ui::testing::ShippedBundle::Use();
    saved_ = Settings::Instance();
    GetInstallerOptions() = InstallerOptions{};
    ::mkdir((scratch_ / "platform").c_str(), 0755);
    ::mkdir((scratch_ / "game").c_str(), 0755);
    ::mkdir((scratch_ / "media").c_str(), 0755);
    Options().qhavdir = scratch_ / "platform";
    Options().processpath = scratch_ / "game/Game.app";
  }
  void TearDown() override {
    GetInstallerOptions() = InstallerOptions{};
    Settings::Instance() = saved_;
  }
  static InstallerOptions& Options() { return GetInstallerOptions(); }

  ScratchFolder scratch_;
  Settings saved_;
};

TEST_F(InstallMediaTest, MediaAreDetectedFromTheFolderOrTheOption) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in media/
    std::string tomeOption;          // relative to the scratch folder
    int32_t source;
    int32_t kind;
    bool disc;
    std::string tomePath;  // relative to media/, after detection
  } cases[] = {
      {"nothing", {}, "", 1, 0, false, ""},
      {"disc wins over a tome", {"disc.id", "Installer Tome 1.UVK"}, "", 0, 1, true, ""},
      {"both tomes", {"Installer Tome 1.UVK", "Installer Tome 1.UVKE"}, "", 0, 2, false, "Installer Tome 1.UVKE"},
      {"plain tome", {"Installer Tome 1.UVK"}, "", 0, 1, false, "Installer Tome 1.UVK"},
      {"option, other tome in lower case", {"installer tome 1.uvke"}, "media/installer tome 1.uvke", 0, 2, false,
       "installer tome 1.uvke"},
      {"option, another file", {"some.uvk"}, "media/some.uvk", 0, 1, false, "some.uvk"},
      {"option, missing file", {}, "media/none.uvk", 1, 1, false, "none.uvk"},
  };
  for (const Case& c : cases) {
    ScratchFolder media;
    for (const std::string& file : c.files) media.Write(file, "x");
    Options().mediadir = media.path();
    Options().tomepath = c.tomeOption.empty() ? "" : media.path() + c.tomeOption.substr(5);
    Locator locator;
    EXPECT_EQ(locator.GetInstallSource(), c.source) << c.what;
    EXPECT_EQ(locator.GetTomeKind(), c.kind) << c.what;
    EXPECT_EQ(locator.IsDiscInstall(), c.disc) << c.what;
    if (!c.disc) {
      EXPECT_EQ(locator.GetTomePath(), c.tomePath.empty() ? "" : media.path() + "/" + c.tomePath) << c.what;
    }
  }
}

TEST_F(InstallMediaTest, MediaInfoIsTheFirstMatchingLine) {
  struct Case {
    std::string text;
    std::string info;
  } cases[] = {
      {"name=Disc\nMAJORINSTALLVER = 5\nother\nexpansion=3\n", "5"},
      {"majorinstallver =\n\n  7\nmore\n", "7"},
      {"Expansion=2\r\n", "2\r"},
      {"nothing here\n", ""},
  };
  for (const Case& c : cases) {
    ScratchFolder media;
    media.Write("Setup.db", c.text);
    Options().mediadir = media.path();
    Locator locator;
    EXPECT_EQ(ReadMediaInfo(locator), c.info) << c.text;
  }
  Options().mediadir = scratch_ / "media";
  Locator none;
  EXPECT_EQ(ReadMediaInfo(none), "");
}

TEST_F(InstallMediaTest, SetupArchiveBesideTheProgramStaysOpen) {
  scratch_.Write("game/SetupOSX.uvk", SetupArchiveBytes(true));
  Locator locator;
  const uint64_t handle = locator.OpenSetupArchive();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(locator.OpenSetupArchive(), handle);
  EXPECT_TRUE(locator.HasSetupArchive());
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(handle, "Launcher.db", &buffer, &size, 1, 0));
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "frFR");
  SFileUnloadFile(buffer);
}

TEST_F(InstallMediaTest, SetupArchiveWithoutPlatformFilesIsNotEnough) {
  scratch_.Write("game/SetupOSX.uvk", SetupArchiveBytes(false));
  Locator locator;
  EXPECT_NE(locator.OpenSetupArchive(), 0u);
  EXPECT_FALSE(locator.HasSetupArchive());
}

TEST_F(InstallMediaTest, SetupArchiveInsideTheTomeOpensAnewEveryTime) {
  scratch_.Write("game/Installer Tome 1.UVK", TomeBytes());
  Locator locator;
  const uint64_t first = locator.OpenSetupArchive();
  const uint64_t second = locator.OpenSetupArchive();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(second, "Launcher.db", &buffer, &size, 0, 0));
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "frFR");
  SFileUnloadFile(buffer);
  SFileCloseArchive(first);
  SFileCloseArchive(second);
  EXPECT_TRUE(locator.HasSetupArchive());
  Locator nothing;
  std::remove((scratch_ / "game/Installer Tome 1.UVK").c_str());
  EXPECT_EQ(nothing.OpenSetupArchive(), 0u);
}

}  // namespace
}  // namespace Bootstrapper
