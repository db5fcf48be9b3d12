/*
 * Runs the permission checks and repairs on real entries and reads the modes back from disk. The
 * fixture gives a test its own folder and unlocks what is in it before removal. Some tests depend
 * on rights: acting as another user needs root, and the locked-file tests skip when the flag
 * cannot be set. The test of folder locations works without the fixture and changes a setting that
 * later calls in the process would see.
 */
#include "base/system/Permissions.h"

#include "platform/folders/SpecialFolders.h"
#include "platform/fsflags/FileFlags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Corvanta::System {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, which the owner repair must preserve.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The chmod comes last because the creation mask narrows the mode of a new file, and because a
// mode such as 0 would prevent the write. On an existing file that refuses writing, the stream
// fails silently and the mode is still set.
void MakeFile(const std::string& p, mode_t mode) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
  chmod(p.c_str(), mode);
}

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/var/tmp/qh-perm-XXXXXX";  // a disk file system, where flags exist
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // Unlock anything a test locked, so that it can be removed.
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      // O_NONBLOCK keeps a FIFO from stalling the cleanup, and O_NOFOLLOW keeps it from unlocking
      // something a link points to.
      int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd >= 0) {
        platform::fsflags::SetImmutable(fd, false);
        close(fd);
      }
    }
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(PermissionsTest, OwnerAndEveryoneChecks) {
  std::string f = root_ + "/f";
  // The owner check needs one bit for each right, the check for all needs three. For 0744 with
  // search, 0744 & 0100 is set, but 0744 & 0111 gives 0100 and not 0111, so only the owner passes.
  const struct {
    mode_t mode;
    unsigned flags;
    bool owner, all;
  } cases[] = {
      {0644, kAccessRead, true, true},
      {0644, kAccessWrite, true, false},
      {0400, kAccessRead | kAccessWrite, false, false},
      {0755, kAccessSearch, true, true},
      {0666, kAccessRead | kAccessWrite, true, true},
      {0744, kAccessSearch, true, false},
  };
  for (const auto& c : cases) {
    MakeFile(f, c.mode);
    EXPECT_EQ(CheckPathAccess(f.c_str(), c.flags), c.owner) << std::oct << c.mode << " " << c.flags;
    EXPECT_EQ(CheckPathAccessForAll(f.c_str(), c.flags), c.all) << std::oct << c.mode << " " << c.flags;
  }
  std::string missing = root_ + "/missing";
  EXPECT_FALSE(CheckPathAccess(missing.c_str(), kAccessRead));
  EXPECT_FALSE(CheckPathAccessForAll(missing.c_str(), kAccessRead));
  EXPECT_FALSE(RepairPathAccess(missing.c_str(), 0666, kAccessRead));
  EXPECT_FALSE(MakeWritableRecursive(missing.c_str(), true));
}

// Run as another user (nobody), an entry of root's is judged by what that user may do, not by its owner's bits.
TEST_F(PermissionsTest, AnotherUsersEntryIsJudgedByWhatThisUserMayDo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // mkdtemp makes the folder 0700, which would stop the other user before reaching either entry.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string roots = root_ + "/roots", open = root_ + "/open";
  ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is narrowed by the creation mask: under 022 the 0777 above becomes 0755.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  // Giving up root cannot be undone, so a child does it and reports each failed check as a bit of
  // its exit code.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit code 10
    // lies above 7, the largest sum of the check bits.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int code = 0;
    if (!CheckPathAccess(roots.c_str(), kAccessRead | kAccessSearch)) code |= 1;
    if (CheckPathAccess(roots.c_str(), kAccessWrite)) code |= 2;
    if (!CheckPathAccess(open.c_str(), kAccessRead | kAccessWrite | kAccessSearch)) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: root's folder not readable, 2: root's folder writable, 4: an open "
                                       "folder not writable";
}

TEST_F(PermissionsTest, RepairsATreeExceptDsStoreAndBelowTheDepth) {
  std::string top = root_ + "/Shared";
  MakeFile(top + "/file", 0644);
  MakeFile(top + "/.DS_Store", 0600);
  std::string deep = top;
  // The walk lists the top with depth 10 and d1 with 9, so d10 is listed with depth 0. That
  // listing still repairs d11 but does not enter it, which leaves the inner file at 0600.
  for (int i = 1; i <= 11; ++i) deep += "/d" + std::to_string(i);
  MakeFile(deep + "/inner", 0600);
  fs::permissions(top, fs::perms(0700));
  ASSERT_TRUE(MakeWritableRecursive(top.c_str(), true));
  EXPECT_EQ(ModeOf(top), 0777u);
  EXPECT_EQ(ModeOf(top + "/file"), 0777u) << "files in a folder get the folder's mode";
  EXPECT_EQ(ModeOf(top + "/.DS_Store"), 0600u);
  EXPECT_EQ(ModeOf(deep), 0777u) << "eleven levels down is repaired itself";
  EXPECT_EQ(ModeOf(deep + "/inner"), 0600u) << "but not its content";
}

TEST_F(PermissionsTest, LinksAreNeverFollowed) {
  std::string outside = root_ + "/outside";
  MakeFile(outside, 0600);
  std::string top = root_ + "/Shared";
  MakeFile(top + "/file", 0644);
  fs::create_symlink(outside, top + "/planted");
  fs::create_directories(root_ + "/elsewhere");
  chmod((root_ + "/elsewhere").c_str(), 0700);
  fs::create_symlink(root_ + "/elsewhere", top + "/dirlink");
  // Links inside the tree are skipped without counting as failures, so the result is still true.
  EXPECT_TRUE(MakeWritableRecursive(top.c_str(), true));
  EXPECT_EQ(ModeOf(outside), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/elsewhere"), 0700u);
  EXPECT_EQ(ModeOf(top + "/file"), 0777u);
  // A link as the starting point is refused.
  fs::create_symlink(outside, root_ + "/start");
  // Opening with O_PATH and O_NOFOLLOW succeeds on the link itself; the refusal comes from the
  // S_ISLNK test in RepairFd. The second open, which asks for a directory, fails too, so nothing
  // is walked.
  EXPECT_FALSE(MakeWritableRecursive((root_ + "/start").c_str(), false));
  EXPECT_FALSE(RepairPathAccess((root_ + "/start").c_str(), 0666, kAccessRead | kAccessWrite));
  EXPECT_EQ(ModeOf(outside), 0600u);
}

TEST_F(PermissionsTest, ALockedFileIsUnlockedAndRepaired) {
  std::string top = root_ + "/Shared";
  std::string locked = top + "/locked";
  MakeFile(locked, 0666);
  int fd = open(locked.c_str(), O_RDONLY);
  bool set = platform::fsflags::SetImmutable(fd, true);
  close(fd);
  if (!set) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  // Mode 0666 allows writing, so only the immutable flag can make this check fail.
  EXPECT_FALSE(CheckPathAccess(locked.c_str(), kAccessWrite));
  EXPECT_TRUE(MakeWritableRecursive(top.c_str(), true));
  EXPECT_TRUE(CheckPathAccess(locked.c_str(), kAccessWrite));
  // A locked file refuses chmod, so reaching 0777 shows that the flag was cleared before the mode
  // was set.
  EXPECT_EQ(ModeOf(locked), 0777u);
}

// The owner's bits are added; nothing else of the mode is taken away.
TEST_F(PermissionsTest, OwnerRepairAddsOnlyTheOwnersBitsAndNeverFollowsALink) {
  // The expected mode is the old one with 0700 added for a folder or 0600 for a file: 02575 | 0700
  // = 02775, and 0511 | 0600 = 0711. The setgid and setuid bits survive.
  const struct {
    bool folder;
    mode_t before, after;
  } cases[] = {
      {true, 0, 0700},     {true, 0777, 0777},  {true, 02575, 02775},  {false, 0, 0600},
      {false, 0466, 0666}, {false, 0511, 0711}, {false, 04577, 04777},
  };
  for (const auto& c : cases) {
    const std::string p = root_ + (c.folder ? "/folder" : "/file");
    if (c.folder) {
      // From the second folder case on, the folder already exists and mkdir fails; the chmod below
      // sets the starting mode either way.
      mkdir(p.c_str(), 0700);
    } else {
      MakeFile(p, 0600);
    }
    chmod(p.c_str(), c.before);
    EXPECT_TRUE(RepairOwnerAccess(p.c_str())) << std::oct << c.before;
    EXPECT_EQ(ModeOf(p), c.after) << std::oct << c.before;
  }
  std::string outside = root_ + "/outside";
  // With mode 0, a repair that went through the link would show up as 0600.
  MakeFile(outside, 0);
  fs::create_symlink(outside, root_ + "/link");
  EXPECT_FALSE(RepairOwnerAccess((root_ + "/link").c_str()));
  EXPECT_EQ(ModeOf(outside), 0u);
  EXPECT_FALSE(RepairOwnerAccess((root_ + "/missing").c_str()));
}

TEST_F(PermissionsTest, OwnerRepairUnlocksALockedFile) {
  std::string locked = root_ + "/locked";
  MakeFile(locked, 0644);
  int fd = open(locked.c_str(), O_RDONLY);
  bool set = platform::fsflags::SetImmutable(fd, true);
  close(fd);
  if (!set) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  EXPECT_NE(chmod(locked.c_str(), 0), 0) << "a locked file refuses a new mode";
  // 0644 already contains 0600, so the repair calls no chmod here and has only the flag to clear.
  EXPECT_TRUE(RepairOwnerAccess(locked.c_str()));
  EXPECT_TRUE(CheckPathAccess(locked.c_str(), kAccessRead | kAccessWrite));
  EXPECT_EQ(ModeOf(locked), 0644u);
}

TEST(MakerFoldersTest, Locations) {
  EXPECT_EQ(GetSharedMakerFolder(), platform::folders::Path(platform::folders::Folder::kSharedData) + "/Corvanta");
  const std::string setting = ::testing::TempDir() + "maker-shared-data";
  platform::folders::SetSharedDataFolder(setting);
  // The setting takes effect on the next call. Only the shared folder goes through Ensure; the
  // Corvanta part is added to the text and not created.
  EXPECT_EQ(GetSharedMakerFolder(), setting + "/Corvanta");
  EXPECT_TRUE(std::filesystem::is_directory(setting));
  platform::folders::SetSharedDataFolder("");
  std::filesystem::remove_all(setting);
  EXPECT_EQ(GetMakerFolder(false), GetSharedMakerFolder());
  EXPECT_EQ(GetMakerFolder(true), GetPreferencesFolder());
  EXPECT_EQ(IsRoot(), geteuid() == 0);
}

}  // namespace
}  // namespace Corvanta::System
