/*
 * Checks, as root and against real folders under /tmp, that missing folders are made for a user
 * and that folders of root's stay as they were. One test calls MakeFolderForUser directly with
 * good and bad paths; the other two go through MakeFoldersAsAdministrator, one of them with a
 * shell script in the place of the program that grants the rights. The fixture gives each test a
 * fresh tree with a home owned by the user, and clears the back end and helper path afterwards.
 */
#include "base/process/ElevatedFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process/ElevatedLaunch.h"
#include "platform/elevation/Elevation.h"
#include "platform/elevation/LaunchHelper.h"

namespace Corvanta::Process {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;

struct Owner {
  uid_t uid;
  mode_t mode;
};
// Uses lstat, so a link answers for itself and not for its target. A missing path gives an owner
// of -1, which equals neither root nor kUser, so the comparisons fail. The mask drops the file
// type: a folder's 040755 becomes 0755.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
  return {st.st_uid, st.st_mode & 07777};
}

// A folder of root's with a home of the user's in it; what the user can do
// there is what the user could do to lead root astray.
class ElevatedFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders are made as root";
    char tmpl[] = "/tmp/qh-elevated-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    home_ = root_ + "/home";
    fs::create_directories(home_);
    ::chown(home_.c_str(), kUser, kUser);
    fs::create_directories(root_ + "/etc-like");
  }
  void TearDown() override {
    // A skipped SetUp leaves root_ empty and gtest still calls TearDown; there is no tree to
    // remove then.
    if (root_.empty()) return;
    platform::elevation::SetBackend(nullptr);
    platform::elevation::SetHelperPath("");
    fs::remove_all(root_);
  }
  std::string root_, home_;
};

TEST_F(ElevatedFoldersTest, MissingFoldersAreMadeForTheUserAndNothingElseChanges) {
  ::symlink((root_ + "/etc-like").c_str(), (home_ + "/link").c_str());
  fs::create_directories(root_ + "/roots-own");
  fs::create_directories(home_ + "/theirs");
  ::chown((home_ + "/theirs").c_str(), kUser, kUser);
  struct Case {
    std::string path;
    int error;
  };
  // The rows share one tree and run in order. The first makes system and then Quillhaven inside
  // it; a path with .. in it or without a leading slash is turned down before any folder is
  // opened.
  const Case cases[] = {
      {root_ + "/system/Quillhaven", 0},
      {home_ + "/.local/share/Quillhaven", 0},
      {home_ + "/theirs", 0},
      {root_ + "/roots-own", EEXIST},
      {home_ + "/link/Quillhaven", ENOTDIR},  // a link is no folder on the way
      {root_ + "/system/../etc-like/x", EINVAL},
      {"relative/Quillhaven", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MakeFolderForUser(c.path, kUser, kUser), c.error);
  }
  for (const char* made :
       {"/system", "/system/Quillhaven", "/home/.local", "/home/.local/share", "/home/.local/share/Quillhaven"}) {
    SCOPED_TRACE(made);
    const Owner owner = OwnerOf(root_ + made);
    EXPECT_EQ(owner.uid, kUser);
    EXPECT_EQ(owner.mode, 0755u);
  }
  EXPECT_EQ(OwnerOf(root_ + "/roots-own").uid, 0u);
  EXPECT_EQ(OwnerOf(root_ + "/etc-like").uid, 0u);
  // The link in the home and the row with .. both lead here, so an empty folder shows that neither
  // was followed.
  EXPECT_TRUE(fs::is_empty(root_ + "/etc-like"));
}

// The whole way with a launcher that does what pkexec does once authorised:
// the helper runs as root with an environment of its own, told who asked.
TEST_F(ElevatedFoldersTest, TheHelperRunAsRootMakesTheFoldersForWhoeverAsked) {
  char tmpl[] = "/tmp/qh-helper-XXXXXX";
  const std::string system = ::mkdtemp(tmpl);
  ::chmod(system.c_str(), 0755);
  fs::copy_file(QH_BINARY_DIR "/bin/elevated-launch", system + "/elevated-launch");
  platform::elevation::SetHelperPath(system + "/elevated-launch");
  const std::string launcher = root_ + "/launcher.sh";
  std::ofstream(launcher) << "#!/bin/sh\nexec env -i PATH=/usr/bin:/bin PKEXEC_UID=" << kUser << " \"$@\"\n";
  ::chmod(launcher.c_str(), 0755);
  platform::elevation::SetBackend(
      std::make_unique<platform::elevation::HelperBackend>(std::vector<std::string>{launcher}));

  // The last folder exists and is root's: it gets EEXIST in its own place while the two before it
  // are still made, and the outcome stays kMade.
  const std::vector<std::string> folders = {home_ + "/.local/share/Quillhaven", root_ + "/system/Quillhaven",
                                            root_ + "/etc-like"};
  const ElevatedFolders made = MakeFoldersAsAdministrator(folders);
  // Removed before the assertion, which leaves the test when it fails; TearDown removes root_
  // alone.
  fs::remove_all(system);
  ASSERT_EQ(made.outcome, ElevatedFolders::kMade) << made.reason << made.output;
  EXPECT_EQ(made.errors, (std::vector<int>{0, 0, EEXIST}));
  EXPECT_EQ(OwnerOf(home_ + "/.local").uid, kUser);
  EXPECT_EQ(OwnerOf(home_ + "/.local/share/Quillhaven").uid, kUser);
  EXPECT_EQ(OwnerOf(root_ + "/system/Quillhaven").uid, kUser);
  EXPECT_EQ(OwnerOf(root_ + "/etc-like").uid, 0u);
}

TEST_F(ElevatedFoldersTest, WithoutATrustedHelperNothingIsAsked) {
  const std::string users = home_ + "/elevated-launch";
  fs::copy_file(QH_BINARY_DIR "/bin/elevated-launch", users);
  ::chown(users.c_str(), kUser, kUser);
  platform::elevation::SetHelperPath(users);
  platform::elevation::SetBackend(std::make_unique<platform::elevation::HelperBackend>(std::vector<std::string>{}));
  // The helper was handed to kUser, so the answer has to be kUnavailable with a reason, and no
  // folder may appear.
  const ElevatedFolders made = MakeFoldersAsAdministrator({root_ + "/system/Quillhaven"});
  EXPECT_EQ(made.outcome, ElevatedFolders::kUnavailable);
  EXPECT_NE(made.reason.find("is not root's"), std::string::npos) << made.reason;
  EXPECT_FALSE(fs::exists(root_ + "/system"));
}

}  // namespace
}  // namespace Corvanta::Process
