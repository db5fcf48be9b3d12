#include "src/Bootstrapper/FolderPermissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file/testsupport/ScratchFolder.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// root/f0, root/a/f1, root/a/b/f2 and root/a/b/c/f3, each file closed to its owner.
class RepairTree : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"root", "root/a", "root/a/b", "root/a/b/c"}) {
      ::mkdir((scratch_ / folder).c_str(), 0755);
    }
    for (const char* file : {"root/f0", "root/a/f1", "root/a/b/f2", "root/a/b/c/f3"}) {
      ::chmod(scratch_.Write(file, "x").c_str(), 0);
    }
  }
  std::string At(const std::string& name) const { return scratch_ / name; }
  bool Repaired(const std::string& name) const { return (ModeOf(At(name)) & 0600) == 0600; }

  ScratchFolder scratch_;
};

TEST_F(RepairTree, DepthLimitsWhatIsListed) {
  struct Case {
    int32_t depth;
    std::vector<bool> repaired;  // f0, f1, f2, f3
  };
  const Case cases[] = {
      {0, {false, false, false, false}},
      {1, {true, false, false, false}},
      {2, {true, true, false, false}},
      {3, {true, true, true, false}},
      {-1, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    for (const char* file : {"root/f0", "root/a/f1", "root/a/b/f2", "root/a/b/c/f3"}) ::chmod(At(file).c_str(), 0);
    EXPECT_TRUE(RepairFolderPermissions(At("root"), c.depth, false)) << c.depth;
    const char* files[] = {"root/f0", "root/a/f1", "root/a/b/f2", "root/a/b/c/f3"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Repaired(files[i]), c.repaired[i]) << c.depth << " " << files[i];
  }
}

TEST_F(RepairTree, ARepairedFolderHasItsWholeSubtreeWalked) {
  ::chmod(At("root/a/b").c_str(), 0500);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), 2, false));
  EXPECT_TRUE(Repaired("root/a/b/f2"));
  EXPECT_TRUE(Repaired("root/a/b/c/f3"));
  EXPECT_EQ(ModeOf(At("root/a/b")) & 0700, 0700u);
}

TEST_F(RepairTree, ARootThatIsAFileIsCheckedAsAFile) {
  EXPECT_TRUE(RepairFolderPermissions(At("root/f0"), 0, false));
  EXPECT_TRUE(Repaired("root/f0"));
  EXPECT_FALSE(Repaired("root/a/f1"));
}

TEST_F(RepairTree, ExcludedFilesAreNeverTouched) {
  for (const char* name : {"root/.DS_Store", "root/run.LOG", "root/data.lock"}) {
    ::chmod(scratch_.Write(name, "").c_str(), 0);
  }
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1, false));
  EXPECT_EQ(ModeOf(At("root/.DS_Store")), 0u);
  EXPECT_EQ(ModeOf(At("root/run.LOG")), 0u);
  EXPECT_TRUE(Repaired("root/data.lock"));

  EXPECT_TRUE(IsRepairExcluded("x.lock", true));
  EXPECT_FALSE(IsRepairExcluded("x.lock", false));
  EXPECT_FALSE(IsRepairExcluded("log", false));
}

TEST_F(RepairTree, ACallerExclusionReplacesTheDefault) {
  ::chmod(scratch_.Write("root/keep.log", "").c_str(), 0);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1, false,
                                      [](const char* name) { return std::string(name) == "f0"; }));
  EXPECT_EQ(ModeOf(At("root/f0")), 0u);
  EXPECT_TRUE(Repaired("root/keep.log"));
}

TEST_F(RepairTree, LinksAreNeitherRepairedNorFollowed) {
  ::mkdir(At("outside").c_str(), 0755);
  ::chmod(scratch_.Write("outside/secret", "").c_str(), 0);
  ASSERT_EQ(::symlink(At("outside").c_str(), At("root/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(At("outside/secret").c_str(), At("root/to-secret").c_str()), 0);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1, true));
  EXPECT_EQ(ModeOf(At("outside/secret")), 0u);
  EXPECT_EQ(ModeOf(At("outside")), 0755u);
  EXPECT_TRUE(Repaired("root/a/b/c/f3"));
}

TEST(FolderPermissions, AMissingRootIsLeftAlone) {
  EXPECT_TRUE(RepairFolderPermissions("/nonexistent/qh-repair", -1, true));
}

}  // namespace
}  // namespace Bootstrapper
