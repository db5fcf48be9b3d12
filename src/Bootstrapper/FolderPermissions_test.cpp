/*
 * Runs RepairFolderPermissions on real folders in a scratch area: each test sets modes with chmod,
 * starts the walk and reads the modes back from disk. The RepairTree fixture supplies a tree four
 * folders deep whose files are closed to their owner, and its tests vary depth, exclusions, links
 * and starting modes. The tests outside the fixture cover long paths, a missing root and a run as
 * another user; for that last one the program starts itself again and the parent judges the child
 * by its printed log and the modes it leaves.
 */
#include "src/Bootstrapper/FolderPermissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"

namespace Bootstrapper {
namespace {

using Corvanta::File::testing::ScratchFolder;

// Uses lstat, so a link answers for itself and not for its target. A path that cannot be read
// gives 0xFFFF, which lies outside 07777 and so equals no expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// root/f0, root/a/f1, root/a/b/f2 and root/a/b/c/f3, each file closed to its owner.
class RepairTree : public testing::Test {
 protected:
  // Parents come before children in the list, since mkdir makes one level at a time. The files are
  // closed after they are written.
  void SetUp() override {
    for (const char* folder : {"root", "root/a", "root/a/b", "root/a/b/c"}) {
      ::mkdir((scratch_ / folder).c_str(), 0755);
    }
    for (const char* file : {"root/f0", "root/a/f1", "root/a/b/f2", "root/a/b/c/f3"}) {
      ::chmod(scratch_.Write(file, "x").c_str(), 0);
    }
  }
  std::string At(const std::string& name) const { return scratch_ / name; }
  // Both owner bits must be set: 0400 gives 0400 & 0600 = 0400 and does not count as repaired.
  bool Repaired(const std::string& name) const { return (ModeOf(At(name)) & 0600) == 0600; }

  ScratchFolder scratch_;
};

TEST_F(RepairTree, DepthLimitsWhatIsListed) {
  struct Case {
    int32_t depth;
    std::vector<bool> repaired;  // f0, f1, f2, f3
  };
  // At depth 1 the root is listed, so f0 is repaired; root/a is checked but not listed, so f1
  // stays closed. Depth 0 checks the root folder alone and reaches no file.
  const Case cases[] = {
      {0, {false, false, false, false}}, {1, {true, false, false, false}}, {2, {true, true, false, false}},
      {3, {true, true, true, false}},    {-1, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    // Every round closes the files again, or repairs made at the depth before would be counted for
    // this one.
    for (const char* file : {"root/f0", "root/a/f1", "root/a/b/f2", "root/a/b/c/f3"}) ::chmod(At(file).c_str(), 0);
    EXPECT_TRUE(RepairFolderPermissions(At("root"), c.depth)) << c.depth;
    const char* files[] = {"root/f0", "root/a/f1", "root/a/b/f2", "root/a/b/c/f3"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Repaired(files[i]), c.repaired[i]) << c.depth << " " << files[i];
  }
}

// root/a/b lies two levels down, so depth 2 alone would check it without listing it. Mode 0500
// lacks the owner's write, and the repair this causes is what opens the way to f2 and, one level
// further, f3.
TEST_F(RepairTree, ARepairedFolderHasItsWholeSubtreeWalked) {
  ::chmod(At("root/a/b").c_str(), 0500);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), 2));
  EXPECT_TRUE(Repaired("root/a/b/f2"));
  EXPECT_TRUE(Repaired("root/a/b/c/f3"));
  EXPECT_EQ(ModeOf(At("root/a/b")) & 0700, 0700u);
}

// Depth 0 is enough here because the root itself is the file to repair; f1 shows that nothing
// beside it was visited.
TEST_F(RepairTree, ARootThatIsAFileIsCheckedAsAFile) {
  EXPECT_TRUE(RepairFolderPermissions(At("root/f0"), 0));
  EXPECT_TRUE(Repaired("root/f0"));
  EXPECT_FALSE(Repaired("root/a/f1"));
}

TEST_F(RepairTree, ExcludedFilesAreNeverTouched) {
  for (const char* name : {"root/.DS_Store", "root/run.LOG", "root/data.lock"}) {
    ::chmod(scratch_.Write(name, "").c_str(), 0);
  }
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1));
  EXPECT_EQ(ModeOf(At("root/.DS_Store")), 0u);
  EXPECT_EQ(ModeOf(At("root/run.LOG")), 0u);
  // The lock file is repaired because the default exclusion holds such files back just while
  // archive data is streamed. The calls below pass that state in themselves, so both answers are
  // tested.
  EXPECT_TRUE(Repaired("root/data.lock"));

  EXPECT_TRUE(IsRepairExcluded("x.lock", true));
  EXPECT_FALSE(IsRepairExcluded("x.lock", false));
  // The bare name is not excluded, though run.LOG above is, whatever its case.
  EXPECT_FALSE(IsRepairExcluded("log", false));
}

// With its own exclusion the caller loses the default one: keep.log is repaired although the
// default would skip it, and f0 alone stays closed.
TEST_F(RepairTree, ACallerExclusionReplacesTheDefault) {
  ::chmod(scratch_.Write("root/keep.log", "").c_str(), 0);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1, [](const char* name) { return std::string(name) == "f0"; }));
  EXPECT_EQ(ModeOf(At("root/f0")), 0u);
  EXPECT_TRUE(Repaired("root/keep.log"));
}

// The folder outside is a sibling of root, so the walk could reach it through the two links alone.
// One link names a folder and one a file, since following either would be a different mistake:
// listing a foreign folder, or a chmod that lands on the target.
TEST_F(RepairTree, LinksAreNeitherRepairedNorFollowed) {
  ::mkdir(At("outside").c_str(), 0755);
  ::chmod(scratch_.Write("outside/secret", "").c_str(), 0);
  ASSERT_EQ(::symlink(At("outside").c_str(), At("root/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(At("outside/secret").c_str(), At("root/to-secret").c_str()), 0);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1));
  EXPECT_EQ(ModeOf(At("outside/secret")), 0u);
  EXPECT_EQ(ModeOf(At("outside")), 0755u);
  // The links do not end the walk either: the deepest file is still repaired.
  EXPECT_TRUE(Repaired("root/a/b/c/f3"));
}

// What a repair leaves: the owner gets what the install needs, and nothing
// else of the mode changes, special bits and others' rights included. What
// its owner can use is left as it is.
TEST_F(RepairTree, ARepairAddsWhatTheOwnerLacksAndTakesNothing) {
  struct Case {
    const char* name;
    bool folder;
    mode_t before;
    mode_t after;
  };
  // The expected mode is the old one with the missing owner bits added. A folder at 02555 lacks
  // 0200 and becomes 02755, keeping its set-group-id bit; a closed file gets 0600 and not 0700,
  // because execute is not added to files.
  const Case cases[] = {
      {"a closed folder", true, 0, 0700},
      {"a folder the owner cannot write", true, 0555, 0755},
      {"a world-writable folder", true, 0777, 0777},
      {"a sticky group-writable folder", true, 01775, 01775},
      {"a set-group-id folder the owner cannot write", true, 02555, 02755},
      {"a sticky folder the owner cannot write", true, 01575, 01775},
      {"a closed data file", false, 0, 0600},
      {"a read-only data file", false, 0444, 0644},
      {"group-writable data the owner cannot write", false, 0464, 0664},
      {"a world-writable data file", false, 0666, 0666},
      {"a read-only program keeps its execute bits", false, 0555, 0755},
      {"a world-writable program", false, 0777, 0777},
      {"a set-user-id program", false, 04755, 04755},
      {"a set-user-id program the owner cannot write", false, 04555, 04755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is itself the root of the walk. The cleanup below calls both rmdir and unlink for
    // either kind; the one that does not fit fails and changes nothing.
    const std::string path = At(c.folder ? "case-folder" : "case-file");
    if (c.folder) {
      ::mkdir(path.c_str(), 0700);
    } else {
      scratch_.Write("case-file", "x");
    }
    ::chmod(path.c_str(), c.before);
    EXPECT_TRUE(RepairFolderPermissions(path, -1));
    EXPECT_EQ(ModeOf(path), c.after) << std::oct << ModeOf(path);
    ::chmod(path.c_str(), 0700);
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
  }
}

// A repaired folder's content is checked one by one: what its owner can use
// keeps its mode.
TEST_F(RepairTree, ARepairedFolderLeavesItsUsableContentAsItIs) {
  ::chmod(scratch_.Write("root/a/program", "x").c_str(), 0750);
  ::chmod(scratch_.Write("root/a/shared", "x").c_str(), 0664);
  ::chmod(At("root/a").c_str(), 0500);
  EXPECT_TRUE(RepairFolderPermissions(At("root"), -1));
  EXPECT_EQ(ModeOf(At("root/a")), 0700u);
  EXPECT_EQ(ModeOf(At("root/a/program")), 0750u);
  EXPECT_EQ(ModeOf(At("root/a/shared")), 0664u);
  // f1 was closed and gets just 0600, while its neighbours above keep their modes, so the repair
  // of root/a did not spread one mode over its content.
  EXPECT_EQ(ModeOf(At("root/a/f1")), 0600u);
}

// Folders whose paths reach and pass the lengths where a fixed buffer cuts
// them: each is repaired once, and what lies inside is reached.
TEST(FolderPermissions, LongPathsAreWalkedWholeAndEachFolderOnce) {
  ScratchFolder scratch;
  // Lengths leave out the terminator: 1023 characters just fill a buffer of 1024 bytes and 1024 no
  // longer fit. 4000 leaves room for "/s/f" below Linux's limit of 4096 bytes for a path.
  for (const size_t length : {1022, 1023, 1024, 1025, 2100, 4000}) {
    SCOPED_TRACE(length);
    const std::string root = scratch / ("t" + std::to_string(length));
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    std::vector<std::string> folders = {root};
    while (folders.back().size() < length) {
      // "/" and a name; a long rest leaves at least "/d" for the next round.
      const size_t left = length - folders.back().size();
      // Names stay at 200 characters or fewer, within the usual limit of 255. With 202 characters
      // left, a name of 200 would leave one, room for a slash without a name; 199 is taken
      // instead, which leaves two for "/d".
      const size_t name = left - 1 <= 200 ? left - 1 : std::min<size_t>(200, left - 3);
      folders.push_back(folders.back() + "/" + std::string(name, 'd'));
      ASSERT_EQ(::mkdir(folders.back().c_str(), 0755), 0) << folders.back().size();
    }
    ASSERT_EQ(folders.back().size(), length);
    // The folder of that length has a subfolder holding a file its owner cannot read.
    const std::string inner = folders.back() + "/s";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    const std::string file = inner + "/f";
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    ::chmod(file.c_str(), 0);
    // Every folder lacks its owner's write, so that each one's repair is logged.
    folders.push_back(inner);
    // Write permission goes away once the whole tree stands, as nothing could be created in it by
    // an ordinary user afterwards. 0555 keeps the search bit, so the deeper folders can still be
    // reached.
    for (const std::string& folder : folders) ::chmod(folder.c_str(), 0555);

    auto captured = std::make_shared<qhav::log::testing::Captured>();
    qhav::log::Enable();
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
    EXPECT_TRUE(RepairFolderPermissions(root, -1));
    std::vector<std::string> texts;
    // The texts are copied out before the log is shut down.
    for (const auto& entry : captured->Entries()) texts.push_back(entry.text);
    qhav::log::Shutdown();

    EXPECT_EQ(ModeOf(file), 0600u);
    for (const std::string& folder : folders) {
      const std::string line = "Successfully repaired the folder permissions of '" + folder + "'";
      // The line holds the whole path, so a path cut short anywhere would not be counted.
      EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << folder.size();
    }
    // One entry besides the folder lines is expected; any further message fails the test.
    EXPECT_EQ(texts.size(), folders.size() + 1);
  }
}

// A run by a user who is not root: it repairs what it owns and reports, but
// does not change, what belongs to someone else. The repair runs in this
// test program started again as that user.
TEST(FolderPermissions, ARunByAnotherUserRepairsWhatItOwnsOnly) {
  // Switching to another user id takes root's rights, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the repair as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  constexpr uid_t kUser = 65534;
  // The scratch folder is opened to others next, so that the second user can pass through it to
  // the tree.
  ScratchFolder scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string tree = scratch / "tree";
  for (const char* folder : {"tree", "tree/closed", "tree/open"}) ::mkdir((scratch / folder).c_str(), 0755);
  scratch.Write("tree/closed/data", "x");
  scratch.Write("tree/open/program", "x");
  scratch.Write("tree/open/theirs", "x");
  // tree/open/theirs is left out and stays root's: it is the one entry the second user cannot
  // chmod.
  for (const char* path : {"tree", "tree/closed", "tree/open", "tree/closed/data", "tree/open/program"}) {
    ASSERT_EQ(::chown((scratch / path).c_str(), kUser, kUser), 0);
  }
  ::chmod((scratch / "tree/closed/data").c_str(), 0);
  ::chmod((scratch / "tree/closed").c_str(), 0500);
  ::chmod((scratch / "tree/open/program").c_str(), 0511);
  ::chmod((scratch / "tree/open/theirs").c_str(), 0400);

  char self[4096] = {};
  // readlink writes no terminator. The zeroed buffer and the size less one make sure that one
  // follows the path.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // setpriv drops the user, the group and all supplementary groups, so no right of root's is left
  // by membership. The tree travels in an environment variable, the filter picks the one child
  // test, which needs the flag for disabled tests, and 2>&1 brings its errors into the pipe.
  const std::string command = "/usr/bin/setpriv --reuid=" + std::to_string(kUser) +
                              " --regid=" + std::to_string(kUser) + " --clear-groups env QH_REPAIR_TREE='" + tree +
                              "' '" + self +
                              "' --gtest_filter=FolderPermissionsChild.DISABLED_RepairsTheTreeItIsGiven"
                              " --gtest_also_run_disabled_tests 2>&1";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> child(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(child, nullptr);
  // Reading to the end of the pipe lets the child finish its output before the modes are checked.
  std::string output;
  std::array<char, 512> chunk;
  while (size_t n = std::fread(chunk.data(), 1, chunk.size(), child.get())) output.append(chunk.data(), n);
  // The answer is 0 because of the one foreign file, yet the modes below show that the rest was
  // repaired: 0511 became 0711, and the foreign 0400 stayed.
  EXPECT_NE(output.find("repair answered 0"), std::string::npos) << output;
  EXPECT_NE(output.find("Failed to fix the file permissions of '" + tree + "/open/theirs'"), std::string::npos)
      << output;
  EXPECT_EQ(ModeOf(scratch / "tree/closed"), 0700u);
  EXPECT_EQ(ModeOf(scratch / "tree/closed/data"), 0600u);
  EXPECT_EQ(ModeOf(scratch / "tree/open/program"), 0711u);
  EXPECT_EQ(ModeOf(scratch / "tree/open/theirs"), 0400u);
}

// Run only by the test above, as the other user.
TEST(FolderPermissionsChild, DISABLED_RepairsTheTreeItIsGiven) {
  const char* tree = std::getenv("QH_REPAIR_TREE");
  ASSERT_NE(tree, nullptr);
  auto captured = std::make_shared<qhav::log::testing::Captured>();
  qhav::log::Enable();
  qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured));
  const bool repaired = RepairFolderPermissions(tree, -1);
  // The log goes to standard output, where the parent looks for the failure message.
  for (const auto& entry : captured->Entries()) std::printf("%s\n", entry.text.c_str());
  qhav::log::Shutdown();
  // The answer is printed and not asserted, since false is what the parent expects.
  std::printf("repair answered %d\n", repaired ? 1 : 0);
}

// Nothing to check counts as success, so a root that does not exist gives true.
TEST(FolderPermissions, AMissingRootIsLeftAlone) { EXPECT_TRUE(RepairFolderPermissions("/nonexistent/qh-repair", -1)); }

}  // namespace
}  // namespace Bootstrapper
