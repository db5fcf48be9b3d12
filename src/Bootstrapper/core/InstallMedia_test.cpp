/*
 * Exercises how Locator finds installation media, the setup archive and the starting locale, using
 * real files in scratch folders. The helpers build archives in memory or through the archive
 * library, and a tome is simply an archive that holds the setup archive. A test lays out files and
 * the process-wide Options() or Settings first, then makes a Locator and compares what it reports.
 * The last test repeats this in a forked child on a read-only mount, while the parent judges the
 * child's exit status and the files left behind.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "archive/api/ArchiveCreate.h"
#include "archive/api/ArchiveOpen.h"
#include "archive/api/FileCreate.h"
#include "archive/api/FileOpen.h"
#include "archive/api/FileServices.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/testsupport/ArchiveBuilder.h"
#include "base/file/File.h"
#include "base/file/testsupport/ScratchFolder.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/testsupport/RunFolders.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"
#include "src/ui/testsupport/TempBundle.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

// Builds a setup archive in memory. The listfile text grows together with the entries and is added
// last, once it names them. Without platform files the archive still opens and still holds
// "Launcher.db", which lets a test tell "opens" from "is complete".
std::string SetupArchiveBytes(bool withPlatformFiles, const std::string& launcherDb = "frFR") {
  archive_testing::ArchiveLayout layout;
  layout.hashCount = 32;
  std::string listfile = "Launcher.db\r\n";
  layout.files = {{"Launcher.db", launcherDb}};
  if (withPlatformFiles) {
    layout.files.push_back({"Quillhaven\\Setup.app\\Info.plist", "<plist/>"});
    listfile += "Quillhaven\\Setup.app\\Info.plist\r\n";
  }
  layout.files.push_back({"(listfile)", listfile});
  return archive_testing::BuildArchive(layout).bytes;
}

// Wraps a complete setup archive in a second archive, so reading "Launcher.db" from a tome means
// opening an archive within an archive. The launcher text passes through unchanged to the inner
// one.
std::string TomeBytes(const std::string& launcherDb = "frFR") {
  archive_testing::ArchiveLayout layout;
  layout.files = {{kSetupArchiveName, SetupArchiveBytes(true, launcherDb)},
                  {"(listfile)", std::string(kSetupArchiveName) + "\r\n"}};
  return archive_testing::BuildArchive(layout).bytes;
}

// An archive made by the archive library itself, its files compressed.
bool WriteLibraryArchive(const std::string& path, const std::map<std::string, std::string>& files) {
  ArchiveHandle archive = 0;
  if (!SFileCreateArchiveFile(path.c_str(), 1, 0, &archive, nullptr)) return false;
  bool ok = true;
  // After the first failure the && chain skips the remaining creates and writes, but the loop
  // still runs to its end with ok false.
  for (const auto& [name, content] : files) {
    ArchiveFileHandle* file = nullptr;
    uint32_t written = 0;
    ok = ok && SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(content.size()), 0x200, &file) &&
         SFileWriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &written) &&
         written == content.size();
    // The close stands before "&& ok" so that it runs even when the write failed. With the
    // operands swapped, a failed write would leave the file handle open.
    if (file != nullptr) ok = SFileCloseFile(file) && ok;
  }
  // Closes first for the same reason: the archive is released whether or not its files went in,
  // and a failing close makes the whole result false.
  return SFileCloseArchive(archive) && ok;
}

class InstallMediaTest : public testing::RunFolders {
 protected:
  // Leaves an empty media/ folder in the scratch folder. The media description test relies on it
  // as a medium without "Setup.db".
  void SetUp() override {
    RunFolders::SetUp();
    ::mkdir((scratch_ / "media").c_str(), 0755);
  }
};

// Runs one table of folder contents through detection. The files hold a single "x", so the
// expected results can come from names and presence alone, not from valid archive data.
TEST_F(InstallMediaTest, MediaAreDetectedFromTheFolderOrTheOption) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in media/
    std::string tomeOption;          // relative to the scratch folder
    // In these rows 0 goes with media that exist and 1 with none found, including an option that
    // names a missing file.
    int32_t source;
    // The rows use 0 for no tome, 1 for a .uvk name or a disc, and 2 for a .uvke name. A missing
    // file given by the option still gets its kind from the name, hence source 1 with kind 1.
    int32_t kind;
    bool disc;
    std::string tomePath;  // relative to media/, after detection
  } cases[] = {
      {"nothing", {}, "", 1, 0, false, ""},
      {"disc wins over a tome", {"disc.id", "Installer Tome 1.UVK"}, "", 0, 1, true, ""},
      {"both tomes", {"Installer Tome 1.UVK", "Installer Tome 1.UVKE"}, "", 0, 2, false, "Installer Tome 1.UVKE"},
      {"plain tome", {"Installer Tome 1.UVK"}, "", 0, 1, false, "Installer Tome 1.UVK"},
      {"option, other tome in lower case",
       {"installer tome 1.uvke"},
       "media/installer tome 1.uvke",
       0,
       2,
       false,
       "installer tome 1.uvke"},
      {"option, another file", {"some.uvk"}, "media/some.uvk", 0, 1, false, "some.uvk"},
      {"option, missing file", {}, "media/none.uvk", 1, 1, false, "none.uvk"},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps one row's files from being detected in the next.
    ScratchFolder media;
    for (const std::string& file : c.files) media.Write(file, "x");
    Options().mediadir = media.path();
    // Dropping five characters removes "media" but keeps the slash: "media/some.uvk" becomes
    // "/some.uvk", which is then appended to this row's own folder.
    Options().tomepath = c.tomeOption.empty() ? "" : media.path() + c.tomeOption.substr(5);
    Locator locator;
    EXPECT_EQ(locator.GetInstallSource(), c.source) << c.what;
    EXPECT_EQ(locator.GetTomeKind(), c.kind) << c.what;
    EXPECT_EQ(locator.IsDiscInstall(), c.disc) << c.what;
    // The tome path is left unchecked for a disc, where the row gives no expectation for it. In
    // the other rows an empty expectation means an empty path, not the folder with a slash after
    // it.
    if (!c.disc) {
      EXPECT_EQ(locator.GetTomePath(), c.tomePath.empty() ? "" : media.path() + "/" + c.tomePath) << c.what;
    }
  }
}

// Pins down how the description is parsed. Either key is accepted in any letter case, with spaces
// around the equals sign, and the earlier line wins: "MAJORINSTALLVER = 5" before "expansion=3"
// gives "5". Blank space before the value may span lines, so "=\n\n  7" gives "7". The value ends
// at the line feed, which is why "2\r" keeps its carriage return.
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
  // media/ exists but is empty, so this covers a missing "Setup.db" rather than one without a
  // matching line.
  Options().mediadir = scratch_ / "media";
  Locator none;
  EXPECT_EQ(ReadMediaInfo(none), "");
}

TEST_F(InstallMediaTest, SetupArchiveBesideTheProgramStaysOpen) {
  scratch_.Write("game/SetupOSX.uvk", SetupArchiveBytes(true));
  Locator locator;
  const uint64_t handle = locator.OpenSetupArchive();
  ASSERT_NE(handle, 0u);
  // An archive beside the program is opened once and the same handle is handed out again. The test
  // therefore doesn't close it, unlike the handles that come from a tome.
  EXPECT_EQ(locator.OpenSetupArchive(), handle);
  EXPECT_TRUE(locator.HasSetupArchive());
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(handle, "Launcher.db", &buffer, &size, 1, 0));
  // The string is built from pointer and size, so the check doesn't depend on a terminator after
  // the loaded bytes.
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "frFR");
  SFileUnloadFile(buffer);
}

// The sources after the files beside the program: the setup archive's
// "Launcher.db" (beside the program or inside its tome), then the settings,
// then the preference the last run saved.
TEST_F(InstallMediaTest, LocaleFromTheSetupArchiveOrTheSavedPreference) {
  struct Case {
    const char* name;
    std::string archiveAt;  // "game/SetupOSX.uvk", "game/Installer Tome 1.UVK" or none
    std::string archiveDb;  // the setup archive's "Launcher.db"
    std::string besideDb;   // "Launcher.db" beside the program; empty for none
    std::string defaultLocale;
    std::string preference;  // empty for none
    std::string initial;
  };
  // Where several sources are present they hold different locales, so the result shows which one
  // won. In the first row the archive's "frFR" must beat "deDE" from the settings and "esES" from
  // the preference.
  const Case cases[] = {
      {"setup archive", "game/SetupOSX.uvk", "frFR", "", "deDE", "esES", "frFR"},
      {"setup archive in the tome", "game/Installer Tome 1.UVK", "itIT", "", "deDE", "", "itIT"},
      {"the file beside comes first", "game/SetupOSX.uvk", "frFR", "koKR", "deDE", "", "koKR"},
      {"the settings next", "", "", "", "deDE", "esES", "deDE"},
      {"the saved preference last", "", "", "", "", "esES", "esES"},
      {"a preference of two characters is none", "", "", "", "", "es", ""},
  };
  const std::string config = scratch_ / "config";
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable. Later the pointer is only tested for null, to tell an unset variable from an empty
  // one.
  const std::string restoreConfig = savedConfig ? savedConfig : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Settings::Instance() is shared state, so these two fields are given fixed values before the
  // rows run instead of being taken as found.
  Settings::Instance().determineLocaleType.clear();
  Settings::Instance().hasGameMap = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one scratch folder, so files from the previous row must go first. Unlinking a
    // name that isn't there merely fails, and the result is ignored.
    for (const char* name : {"game/SetupOSX.uvk", "game/Installer Tome 1.UVK", "game/Launcher.db"})
      ::unlink((scratch_ / name).c_str());
    std::filesystem::remove_all(config);
    if (c.archiveAt == "game/SetupOSX.uvk") scratch_.Write(c.archiveAt, SetupArchiveBytes(true, c.archiveDb));
    if (c.archiveAt == "game/Installer Tome 1.UVK") scratch_.Write(c.archiveAt, TomeBytes(c.archiveDb));
    if (!c.besideDb.empty()) scratch_.Write("game/Launcher.db", c.besideDb);
    // Has to come after XDG_CONFIG_HOME points into the scratch folder and after the old config
    // folder is removed, so that the row sees its own preference and no earlier one.
    if (!c.preference.empty()) SavePreference("Launcher", "Locale", c.preference);
    Settings::Instance().defaultLocale = c.defaultLocale;
    // Made after the files, the preference and the settings are in place, because initialLocale is
    // read straight after construction with no call in between.
    Locator locator;
    EXPECT_EQ(locator.initialLocale, c.initial);
  }
  if (savedConfig)
    ::setenv("XDG_CONFIG_HOME", restoreConfig.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// Separates the two questions a caller can ask: the archive opens and gives a handle, yet it
// doesn't count as a setup archive because the entry under "Setup.app" is absent.
TEST_F(InstallMediaTest, SetupArchiveWithoutPlatformFilesIsNotEnough) {
  scratch_.Write("game/SetupOSX.uvk", SetupArchiveBytes(false));
  Locator locator;
  EXPECT_NE(locator.OpenSetupArchive(), 0u);
  EXPECT_FALSE(locator.HasSetupArchive());
}

// From a tome, two calls give two different handles, and the caller closes both. HasSetupArchive
// still succeeds after that, so it doesn't depend on handles the caller was given.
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
  // This Locator is made while the tome still exists and the tome is removed before the call. The
  // zero handle shows that the file has to be there when the archive is opened.
  Locator nothing;
  std::remove((scratch_ / "game/Installer Tome 1.UVK").c_str());
  EXPECT_EQ(nothing.OpenSetupArchive(), 0u);
}

// Neither beside the program nor in a tome: the setup archive comes from the
// program's own bundle resources, with or without a process path.
TEST_F(InstallMediaTest, SetupArchiveInTheBundleResourcesIsTheLastResort) {
  for (const bool processPath : {false, true}) {
    SCOPED_TRACE(processPath);
    ui::testing::TempBundle bundle;
    bundle.AddResource(kSetupArchiveName, SetupArchiveBytes(true));
    if (!processPath) Options().processpath.clear();
    auto captured = std::make_shared<qhav::log::testing::Captured>();
    qhav::log::Enable();
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
    {
      // The inner scope ends the Locator before the log entries are counted and logging is shut
      // down.
      Locator locator;
      const uint64_t handle = locator.OpenSetupArchive();
      ASSERT_NE(handle, 0u);
      EXPECT_EQ(locator.OpenSetupArchive(), handle);
      EXPECT_TRUE(locator.HasSetupArchive());
    }
    const std::string at = std::string("Setup archive (") + kSetupArchiveName + ") opened at " + bundle.Resources() +
                           "/" + kSetupArchiveName;
    const auto entries = captured->Entries();
    // Two opens and a HasSetupArchive call must leave exactly one such line, which confirms that
    // the archive was opened once and then reused.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.text == at; }), 1);
    qhav::log::Shutdown();
  }
}

// An installer disc as the program meets it: a read-only mount (a bind mount
// in a mount namespace of the child's own) holding the disc marker, the media
// description and the tome, with the program started from the disc itself.
TEST_F(InstallMediaTest, ADiscMountedReadOnlyIsDetectedAndItsSetupArchiveRead) {
  // The content is 3004 bytes long with the locale at its very end, so a read that stops early
  // fails the comparison.
  const std::string launcher = std::string(3000, 'L') + "deDE";
  const std::string setupArchive = scratch_ / "SetupOSX.uvk";
  ASSERT_TRUE(WriteLibraryArchive(setupArchive,
                                  {{"Launcher.db", launcher}, {"Quillhaven\\Setup.app\\Info.plist", "<plist/>"}}));
  ::mkdir((scratch_ / "disc").c_str(), 0755);
  ::mkdir((scratch_ / "mnt").c_str(), 0755);
  scratch_.Write("disc/disc.id", "QH-1");
  scratch_.Write("disc/Setup.db", "[disc]\nname=Quillhaven\nMajorInstallVer = 4\n");
  const std::string setupBytes = Corvanta::File::testing::ReadFileText(setupArchive);
  ASSERT_TRUE(WriteLibraryArchive(scratch_ / "disc/Installer Tome 1.UVK", {{kSetupArchiveName, setupBytes}}));
  // A backup left beside the tome must not matter to a read-only open.
  scratch_.Write("disc/Installer Tome 1.UVK.writeCacheBackup", std::string(300, 'x'));
  const std::string mount = scratch_ / "mnt";
  const std::string tome = mount + "/Installer Tome 1.UVK";
  // Read through the original folder before the fork, to be compared with the same file once the
  // child has finished.
  const std::string before = Corvanta::File::testing::ReadFileText(scratch_ / "disc/Installer Tome 1.UVK");

  enum Check : int {
    kReadOnly = 1 << 0,
    kDisc = 1 << 1,
    kMediaInfo = 1 << 2,
    kTomePath = 1 << 3,
    kOpened = 1 << 4,
    kContent = 1 << 5,
    kPlatformFiles = 1 << 6,
    kLogged = 1 << 7,
    kTome = 1 << 8,
  };
  // The mounts are made in a child so that the test process keeps its own view of the file system.
  // The child leaves through _exit, which runs no destructors or exit handlers on its copies of
  // the parent's objects.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters. The namespace is split off first, then the whole tree is made a slave so
    // that the new mounts don't propagate back. The read-only flag needs a second, remounting call
    // because the first bind call doesn't apply it. A refusal at any step exits with 255, which
    // the parent turns into a skip.
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        ::mount((scratch_ / "disc").c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(255);
    int failed = 0;
    // EROFS is required because a plain permission error would also deny writing without proving
    // that the mount is read-only. errno is looked at only when access has failed.
    if (::access(mount.c_str(), W_OK) == 0 || errno != EROFS) failed |= kReadOnly;
    auto captured = std::make_shared<qhav::log::testing::Captured>();
    qhav::log::Enable();
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
    // With no media folder given, detection has to start from the program's path. That path only
    // needs to lie on the mount; no such bundle is created there.
    Options().mediadir.clear();
    Options().processpath = mount + "/Quillhaven Setup.app";
    Locator locator;
    if (locator.GetInstallSource() != 0 || !locator.IsDiscInstall() || locator.GetTomeKind() != 1) failed |= kDisc;
    if (ReadMediaInfo(locator) != "4") failed |= kMediaInfo;
    if (locator.GetTomePath() != tome) failed |= kTomePath;
    // The tome itself reads as the archive it is: the setup archive inside it, byte for byte.
    ArchiveHandle opened = 0;
    void* nested = nullptr;
    uint32_t nestedSize = 0;
    // Each step needs the one before it, and the && order of success keeps the string from being
    // built on a null buffer.
    if (!SFileOpenArchive(tome.c_str(), 1, 0x800, &opened) ||
        !SFileLoadFile(opened, kSetupArchiveName, &nested, &nestedSize, 0, 0) ||
        std::string(static_cast<char*>(nested), nestedSize) != setupBytes)
      failed |= kTome;
    if (nested != nullptr) SFileUnloadFile(nested);
    if (opened != 0) SFileCloseArchive(opened);
    const uint64_t handle = locator.OpenSetupArchive();
    if (handle == 0) failed |= kOpened;
    void* buffer = nullptr;
    uint32_t size = 0;
    if (handle == 0 || !SFileLoadFile(handle, "Launcher.db", &buffer, &size, 0, 0) ||
        std::string(static_cast<char*>(buffer), size) != launcher)
      failed |= kContent;
    if (buffer != nullptr) SFileUnloadFile(buffer);
    // The archive came from within a tome, so this handle belongs to the caller. HasSetupArchive
    // below has to manage without it.
    if (handle != 0) SFileCloseArchive(handle);
    if (!locator.HasSetupArchive()) failed |= kPlatformFiles;
    const std::string within = std::string("Setup archive (") + kSetupArchiveName + ") opened from within " + tome;
    const auto entries = captured->Entries();
    const bool logged = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.text == within; });
    // The log must name the tome as the source and must not also report an archive opened directly
    // from a path.
    const bool at = std::any_of(entries.begin(), entries.end(),
                                [](const auto& e) { return e.text.find(") opened at ") != std::string::npos; });
    if (!logged || at) failed |= kLogged;
    qhav::log::Shutdown();
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this stops the test before the
  // status is interpreted.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 255) GTEST_SKIP() << "a private read-only bind mount was refused here";
  const int failed = WEXITSTATUS(status);
  EXPECT_EQ(failed & kReadOnly, 0) << "the mount was writable";
  EXPECT_EQ(failed & kDisc, 0) << "the disc was not detected";
  EXPECT_EQ(failed & kMediaInfo, 0) << "Setup.db was not read";
  EXPECT_EQ(failed & kTomePath, 0) << "the tome was not found beside the program";
  EXPECT_EQ(failed & kOpened, 0) << "the setup archive did not open from within the tome";
  EXPECT_EQ(failed & kContent, 0) << "Launcher.db did not read back";
  EXPECT_EQ(failed & kPlatformFiles, 0) << "the platform's files were not enumerated";
  EXPECT_EQ(failed & kLogged, 0) << "the main log did not say where the setup archive came from";
  EXPECT_EQ(failed & kTome, 0) << "the tome did not give back the setup archive";
  // The medium is as it was: nothing was replayed or written through the mount.
  EXPECT_TRUE(Corvanta::File::testing::ReadFileText(scratch_ / "disc/Installer Tome 1.UVK") == before);
  EXPECT_TRUE(Corvanta::File::IsFile((scratch_ / "disc/Installer Tome 1.UVK.writeCacheBackup").c_str()));
}

}  // namespace
}  // namespace Bootstrapper
