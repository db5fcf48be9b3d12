/*
 * Exercises making, moving, copying, listing and removing folders and files, and preallocation, on
 * real files in scratch folders. Outcomes are checked by reading contents back and with plain
 * system calls such as stat and readlink, so the API is not its own only witness. Enumeration
 * tests pass a Seen through the callback's user pointer and let Record fill it. Several tests
 * plant symbolic links to show that an operation neither follows nor replaces them. Cases that
 * depend on root rights are skipped without them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file/DirectoryOwner.h"
#include "base/file/DirectoryUtilities.h"
#include "base/file/File.h"
#include "base/file/Preallocate.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::File {
namespace {

using testing::Exists;
using testing::ReadFileText;
using testing::ResetErrorState;
using testing::ScratchFolder;

// The entries keep the order of the calls, while directory holds what the latest call was given.
struct Seen {
  std::vector<std::string> entries;  // "f:name" or "d:name"
  std::string directory;
};

// Returning true keeps the walk going; the test of callback refusal uses a callback of its own.
bool Record(DirectoryEntry* entry) {
  auto* seen = static_cast<Seen*>(entry->userData);
  seen->entries.push_back(std::string(entry->isDirectory ? "d:" : "f:") + entry->name);
  seen->directory = entry->directory;
  return true;
}

TEST(CreateDirectoryTest, ParentsMakeEveryLevelAndWithoutThemAMissingLevelFails) {
  ScratchFolder scratch;
  EXPECT_FALSE(CreateDirectory((scratch / "a/b/c").c_str(), false, false));
  EXPECT_FALSE(Exists(scratch / "a"));
  EXPECT_TRUE(CreateDirectory((scratch / "a/b/c").c_str(), true, false));
  EXPECT_TRUE(IsDirectory((scratch / "a/b/c").c_str()));
  EXPECT_TRUE(CreateDirectory((scratch / "a/b/c").c_str(), true, false));  // already there
  // Backslashes count as separators, and a/b exists by now, so the missing level is only the last
  // one.
  EXPECT_TRUE(CreateDirectory((scratch / "a\\b\\d").c_str(), false, false));
  EXPECT_TRUE(IsDirectory((scratch / "a/b/d").c_str()));
  // An empty path names nothing to create and counts as success.
  EXPECT_TRUE(CreateDirectory("", true, false));
  scratch.Write("file", "x");
  // Only an existing folder passes as already there; a file of that name is a failure.
  EXPECT_FALSE(CreateDirectory((scratch / "file").c_str(), false, false));
}

// Under a mask of 022 a request for 0777 yields 0755, which "masked" shows. "open" must get all of
// 0777, so the mask has to be cleared while it is made.
TEST(CreateDirectoryTest, ClearedMaskGivesFullPermissions) {
  ScratchFolder scratch;
  mode_t previous = umask(022);
  EXPECT_TRUE(CreateDirectory((scratch / "open").c_str(), false, true));
  EXPECT_TRUE(CreateDirectoryTree((scratch / "masked").c_str(), false));
  // umask returns the mask it replaces, so this one call restores the caller's mask and proves
  // that 022 was put back after the clearing.
  EXPECT_EQ(umask(previous), 022);
  struct stat st;
  ASSERT_EQ(stat((scratch / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(stat((scratch / "masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The invoking user is state shared by the whole process. Only EXPECT checks stand between setting
// and clearing it, so a failed check cannot leave it set for later tests. The number needs no
// account behind it, since root may give a file to any user id.
TEST(CreateDirectoryTest, AsRootNewFoldersGoToTheInvokingUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "ownership hand-over needs root";
  ScratchFolder scratch;
  ClearInvokingUser();
  EXPECT_TRUE(CreateDirectory((scratch / "unknown").c_str(), false, false));
  SetInvokingUser(4321);
  EXPECT_TRUE(CreateDirectory((scratch / "given/deeper").c_str(), true, false));
  uid_t uid = 0;
  EXPECT_TRUE(GetInvokingUser(&uid));
  EXPECT_EQ(uid, 4321u);
  ClearInvokingUser();
  EXPECT_FALSE(GetInvokingUser(&uid));

  struct stat st;
  ASSERT_EQ(stat((scratch / "unknown").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Every level made by the call changes hands, the parent as well as the last folder; the group
  // stays that of the process.
  ASSERT_EQ(stat((scratch / "given").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(stat((scratch / "given/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, getegid());
  // An existing folder keeps its owner.
  ASSERT_EQ(stat(scratch.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(MoveTest, RenamesAndRefusesAnExistingDestination) {
  ScratchFolder scratch;
  scratch.Write("a", "alpha");
  scratch.Write("b", "beta");
  EXPECT_FALSE(Move((scratch / "a").c_str(), (scratch / "b").c_str()));
  EXPECT_EQ(ReadFileText(scratch / "a"), "alpha");
  EXPECT_EQ(ReadFileText(scratch / "b"), "beta");
  EXPECT_TRUE(Move((scratch / "a").c_str(), (scratch / "c").c_str()));
  EXPECT_FALSE(Exists(scratch / "a"));
  EXPECT_EQ(ReadFileText(scratch / "c"), "alpha");
  ResetErrorState();
}

// A name that exists without a file behind it (a link leading nowhere) is still not the move's to replace.
TEST(MoveTest, NeverReplacesALinkAtTheDestination) {
  ScratchFolder scratch;
  scratch.Write("a", "alpha");
  ASSERT_EQ(symlink((scratch / "nowhere").c_str(), (scratch / "link").c_str()), 0);
  EXPECT_FALSE(Move((scratch / "a").c_str(), (scratch / "link").c_str()));
  EXPECT_EQ(ReadFileText(scratch / "a"), "alpha");
  char target[256] = {};
  // readlink adds no terminator; the zeroed array and the byte held back supply one.
  ASSERT_GT(readlink((scratch / "link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), scratch / "nowhere");
  ResetErrorState();
}

TEST(CopyTest, CopiesInStepsAndHonoursOverwrite) {
  ScratchFolder scratch;
  // The extra 4099 bytes keep the size off any round step, so the last step of the copy is a short
  // one.
  std::string big(10 * 1024 * 1024 + 4099, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  scratch.Write("big", big);
  EXPECT_TRUE(Copy((scratch / "big").c_str(), (scratch / "copy").c_str(), false));
  EXPECT_TRUE(ReadFileText(scratch / "copy") == big);

  scratch.Write("small", "small");
  EXPECT_FALSE(Copy((scratch / "small").c_str(), (scratch / "copy").c_str(), false));
  EXPECT_TRUE(ReadFileText(scratch / "copy") == big);  // not overwritten, not deleted
  // The new content is far shorter than the old, so a destination that was not truncated would
  // keep a tail of the big file.
  EXPECT_TRUE(Copy((scratch / "small").c_str(), (scratch / "copy").c_str(), true));
  EXPECT_EQ(ReadFileText(scratch / "copy"), "small");

  scratch.Write("empty", "");
  EXPECT_TRUE(Copy((scratch / "empty").c_str(), (scratch / "empty-copy").c_str(), false));
  EXPECT_TRUE(IsFile((scratch / "empty-copy").c_str()));
  EXPECT_EQ(ReadFileText(scratch / "empty-copy"), "");
  ResetErrorState();
}

// Opening the destination for overwriting would empty the source before it is read. The alias has
// a different path but leads to the same file, so comparing path texts would not be enough to
// catch it.
TEST(CopyTest, CopyOntoItselfKeepsTheData) {
  ScratchFolder scratch;
  scratch.Write("a", "precious");
  ASSERT_EQ(symlink((scratch / "a").c_str(), (scratch / "alias").c_str()), 0);
  EXPECT_FALSE(Copy((scratch / "a").c_str(), (scratch / "a").c_str(), true));
  EXPECT_FALSE(Copy((scratch / "a").c_str(), (scratch / "alias").c_str(), true));
  EXPECT_EQ(ReadFileText(scratch / "a"), "precious");
  ResetErrorState();
}

TEST(EnumerateTest, FilesComeBeforeFoldersAndNothingDescends) {
  ScratchFolder scratch;
  mkdir((scratch / "d1").c_str(), 0755);
  mkdir((scratch / "d2").c_str(), 0755);
  scratch.Write("d1/inner", "x");
  scratch.Write("f1", "x");
  scratch.Write("f2", "x");
  Seen seen;
  ASSERT_TRUE(ForEachDirectoryEntry(scratch.path().c_str(), &seen, Record, true));
  ASSERT_EQ(seen.entries.size(), 4u);
  // The grouping is checked before the sort below, which puts "d:" ahead of "f:" and would hide
  // the order of the calls. Within a group the system promises no order, hence the sort.
  EXPECT_EQ(seen.entries[0][0], 'f');
  EXPECT_EQ(seen.entries[1][0], 'f');
  EXPECT_EQ(seen.entries[2][0], 'd');
  EXPECT_EQ(seen.entries[3][0], 'd');
  std::sort(seen.entries.begin(), seen.entries.end());
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"d:d1", "d:d2", "f:f1", "f:f2"}));
  EXPECT_EQ(seen.directory, scratch.path());
}

TEST(EnumerateTest, CallbackRefusalStopsTheWalk) {
  ScratchFolder scratch;
  scratch.Write("f1", "x");
  scratch.Write("f2", "x");
  int calls = 0;
  auto stop = [](DirectoryEntry* entry) {
    ++*static_cast<int*>(entry->userData);
    return false;
  };
  // The callback's refusal also becomes the result of the whole walk.
  EXPECT_FALSE(ForEachDirectoryEntry(scratch.path().c_str(), &calls, stop, true));
  EXPECT_EQ(calls, 1);
}

// When followed, the link to a folder is reported as a folder and the dangling one has nothing to
// report. When kept, both are listed as files, whatever they point to.
TEST(EnumerateTest, LinksAreFollowedOnlyWhenAsked) {
  ScratchFolder scratch;
  ScratchFolder outside;
  ASSERT_EQ(symlink(outside.path().c_str(), (scratch / "dirlink").c_str()), 0);
  ASSERT_EQ(symlink((scratch / "nowhere").c_str(), (scratch / "dangling").c_str()), 0);
  Seen followed, kept;
  ASSERT_TRUE(ProcessDirectory(scratch.path().c_str(), &followed, Record, false));
  ASSERT_TRUE(ProcessDirectory(scratch.path().c_str(), &kept, Record, true));
  EXPECT_EQ(followed.entries, (std::vector<std::string>{"d:dirlink"}));  // the dangling link is skipped
  std::sort(kept.entries.begin(), kept.entries.end());
  EXPECT_EQ(kept.entries, (std::vector<std::string>{"f:dangling", "f:dirlink"}));
}

TEST(EmptyTest, OnlyAListableFolderWithoutEntriesIsEmpty) {
  ScratchFolder scratch;
  EXPECT_TRUE(IsDirectoryEmpty(scratch.path().c_str()));
  scratch.Write("f", "x");
  EXPECT_FALSE(IsDirectoryEmpty(scratch.path().c_str()));
  // A folder that cannot be listed is not called empty, so a caller cannot mistake a missing one
  // for it.
  EXPECT_FALSE(IsDirectoryEmpty((scratch / "missing").c_str()));
  ResetErrorState();
}

TEST(RemoveTreeTest, RemovesEverythingIncludingReadOnlyFiles) {
  ScratchFolder scratch;
  ASSERT_TRUE(CreateDirectory((scratch / "t/a/b").c_str(), true, false));
  scratch.Write("t/top", "x");
  scratch.Write("t/a/b/leaf", "x");
  scratch.Write("t/a/ro", "x");
  chmod((scratch / "t/a/ro").c_str(), 0444);
  EXPECT_TRUE(RemoveDirectoryTree((scratch / "t").c_str(), true));
  EXPECT_FALSE(Exists(scratch / "t"));
  EXPECT_FALSE(RemoveDirectoryContents((scratch / "t").c_str(), true));  // no longer a directory
}

// The tree holds two ways out: a link to a folder, which a careless walk would descend into, and a
// link to a read-only file, whose mode a chmod would change through the link. The victim's content
// and its 0444 mode are both checked for that reason.
TEST(RemoveTreeTest, LinksInsideTheTreeAreRemovedNeverFollowed) {
  ScratchFolder scratch;
  ScratchFolder outside;
  std::string victim = outside.Write("victim", "keep me");
  chmod(victim.c_str(), 0444);
  mkdir((outside / "dir").c_str(), 0755);
  outside.Write("dir/inner", "keep me too");
  ASSERT_TRUE(CreateDirectory((scratch / "t/sub").c_str(), true, false));
  ASSERT_EQ(symlink(outside.path().c_str(), (scratch / "t/sub/to-dir").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (scratch / "t/to-file").c_str()), 0);

  EXPECT_TRUE(RemoveDirectoryTree((scratch / "t").c_str(), true));
  EXPECT_FALSE(Exists(scratch / "t"));
  EXPECT_EQ(ReadFileText(victim), "keep me");
  EXPECT_EQ(ReadFileText(outside / "dir/inner"), "keep me too");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);  // clearing read-only did not reach through the link
}

// The link rule holds for the starting path too: the call fails and the folder behind the link
// keeps its content.
TEST(RemoveTreeTest, ARootThatIsALinkIsNotWalked) {
  ScratchFolder scratch;
  ScratchFolder outside;
  outside.Write("inner", "keep");
  ASSERT_EQ(symlink(outside.path().c_str(), (scratch / "root").c_str()), 0);
  EXPECT_FALSE(RemoveDirectoryTree((scratch / "root").c_str(), false));
  EXPECT_EQ(ReadFileText(outside / "inner"), "keep");
  ResetErrorState();
}

TEST(PreallocateTest, FastWayReachesTheSizeAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the fast way runs only as root";
  ScratchFolder scratch;
  PreallocateRequest request;
  // The odd 7 bytes show that the size is met exactly and not rounded to a block.
  request.targetSize = 5 * 1000 * 1000 + 7;
  ASSERT_TRUE(
      Preallocate((scratch / "p").c_str(), MODE_WRITE_NEW | MODE_PREALLOCATE_FAST | MODE_PREALLOCATE_SLOW, &request));
  // Both ways were allowed, so the result has to tell which one did the work.
  EXPECT_EQ(request.result, PREALLOCATE_FAST_DONE);
  FileInfo info;
  ASSERT_TRUE(GetFileInfoByPath((scratch / "p").c_str(), &info));
  EXPECT_EQ(info.size, request.targetSize);
}

// With the block size raised to 1,000,000, a target of 2,500,000 takes two full blocks and one
// half block. Progress therefore reports the running totals 1,000,000, 2,000,000 and 2,500,000,
// not the size of each step.
TEST(PreallocateTest, SlowWayWritesZerosWithProgressAndShrinks) {
  ScratchFolder scratch;
  std::vector<int64_t> progress;
  PreallocateRequest request;
  request.targetSize = 2500000;
  request.blockSize = 10;  // raised to the 1,000,000 minimum
  request.userData = &progress;
  request.progress = [](int64_t reached, void* user) {
    static_cast<std::vector<int64_t>*>(user)->push_back(reached);
    return true;
  };
  ASSERT_TRUE(Preallocate((scratch / "p").c_str(), MODE_WRITE_NEW | MODE_PREALLOCATE_SLOW, &request));
  EXPECT_EQ(request.result, PREALLOCATE_SLOW_DONE);
  EXPECT_EQ(progress, (std::vector<int64_t>{1000000, 2000000, 2500000}));
  std::string data = ReadFileText(scratch / "p");
  EXPECT_EQ(data.size(), 2500000u);
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);

  // The target now lies below the present 2,500,000 bytes, so the existing file is cut to 1234,
  // and this too is reported as done the slow way.
  PreallocateRequest shrink;
  shrink.targetSize = 1234;
  ASSERT_TRUE(Preallocate((scratch / "p").c_str(), MODE_UPDATE_EXISTING_SHARED | MODE_PREALLOCATE_SLOW, &shrink));
  EXPECT_EQ(shrink.result, PREALLOCATE_SLOW_DONE);
  EXPECT_EQ(ReadFileText(scratch / "p").size(), 1234u);
}

}  // namespace
}  // namespace Corvanta::File
