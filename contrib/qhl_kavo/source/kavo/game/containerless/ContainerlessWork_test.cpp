/*
 * Tests the path rules, the bundle and bookkeeping names, the MD5 cache and the case probe, mostly
 * through tables of inputs and expected results. Tests that touch the disk work in temporary
 * folders. The MD5 cache and the remembered case answer belong to the process, so the tests share
 * them.
 */
#include "kavo/game/containerless/ContainerlessWork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "kavo/MD5Util.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/testsupport/TempDir.h"
#include "kavo/testsupport/TreeSnapshot.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using test::Snap;
using test::Snapshot;

// Covers each way out of the folder: an absolute path, "..", and the empty and "." components that
// would give one file several spellings.
TEST(ContainerlessWorkTest, ManifestPathsStayInsideTheFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"a/b.txt", true}, {"a", true},   {"/etc/passwd", false}, {"../x", false}, {"a/../b", false},
      {"a//b", false},   {"a/", false}, {"./a", false},         {"", false},     {"a/./b", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(!SafeJoin("/base", path).empty(), ok) << path;
  EXPECT_EQ(SafeJoin("/base", "a/b"), "/base/a/b");
  // The explicit length of 3 keeps the NUL in the string; built from the bare literal it would end
  // after "a".
  EXPECT_TRUE(SafeJoin("/base", std::string("a\0b", 3)).empty());
  // A single name of 1100 bytes breaks both the name limit and the path limit; either one is
  // enough for the empty result.
  EXPECT_TRUE(SafeJoin("/base", std::string(1100, 'x')).empty());
}

// What a caller checks before it starts an update is what the update's collection refuses.
TEST(ContainerlessWorkTest, AManifestPathIsJudgedInAFolderAsTheUpdateJudgesIt) {
  // A relative path of `length` bytes, in names the file system takes.
  auto of = [](size_t length) {
    // Each round adds 201 bytes while more than 201 are missing, so the last name has 1 to 201
    // bytes and the path never ends in a slash. of(1017) is 5 * 201 + 12.
    std::string path;
    while (length - path.size() > 201) path += std::string(200, 'q') + "/";
    return path + std::string(length - path.size(), 'p');
  };
  // The lengths sit on both sides of each limit. "/base/./" would make 8 + 1017 = 1025 bytes if
  // taken literally and passes only because it is normalized first. In the bundle, 5 + 1 + 9 +
  // 1001 = 1016 bytes still leave room for the copy's suffix, and one byte more does not.
  const struct {
    std::string folder, path;
    PathRefusal kind;
  } cases[] = {
      {"/base", "a/b.txt", PathRefusal::kNone},
      {"/base", "a/../b", PathRefusal::kOutsideFolder},
      {"/base", "names/" + std::string(256, 'x'), PathRefusal::kNameTooLong},
      {"/base", of(1017), PathRefusal::kNone},  // 1023 bytes with the folder
      {"/base", of(1018), PathRefusal::kTooLong},
      {"/base/./", of(1017), PathRefusal::kNone},             // the folder counts as the update spells it
      {"/base", "Game.app/" + of(1001), PathRefusal::kNone},  // room left for the bundle's copy
      {"/base", "Game.app/" + of(1002), PathRefusal::kTooLong},
      {"/base", "update.lock", PathRefusal::kOwnRecords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + " bytes)");
    EXPECT_EQ(CheckManifestPath(c.folder, c.path), c.kind);
  }
}

// Where both marks occur the outer bundle wins: in the fourth case ".app/" starts at 4 and gives
// 8, in the fifth "App.framework/" starts at 11 and gives 24. The last path has no slash after
// ".app" and so lies in no bundle.
TEST(ContainerlessWorkTest, ABundleEndsAtWhicheverMarkStartsFirst) {
  const std::pair<const char*, size_t> cases[] = {
      {"Game.app/Contents/x", 8},
      {"a/Game.APP/b", 10},
      {"Frameworks/App.framework/x", 24},
      {"Tool.app/Frameworks/App.framework/y", 8},
      {"Frameworks/App.framework/Helper.app/z", 24},
      {"plain/file", std::string::npos},
      {"Game.app", std::string::npos},
  };
  for (const auto& [path, end] : cases) EXPECT_EQ(BundleEnd(path), end) << path;
}

TEST(ContainerlessWorkTest, AStartUpDeletesNothingForItsNameAlone) {
  // No journal names any of these: they are the user's, whatever they look like.
  test::TempDir install, outside;
  outside.WriteFile(".victim.1.2.temp", "not ours");
  install.WriteFile(".draft.1.2.temp", "a user's draft");
  install.MakeDir("mods.incompatible");
  install.WriteFile("mods.incompatible/my.cfg", "settings");
  install.MakeDir("Bundle.app.incomp");
  install.WriteFile("Bundle.app.incomp/inner", "also the user's");
  // A link to another folder: a cleanup that followed it would reach the victim file there, which
  // is why that file is checked at the end too.
  fs::create_directory_symlink(outside.path(), install / ".linked.5.6.temp");
  // Taken after the last setup step, so that any difference later comes from the recovery.
  const Snapshot before = Snap(install.path());
  ASSERT_EQ(RecoverInstallFolder(install.path()), E_SUCCESS);
  EXPECT_TREE(Snap(install.path()), before);
  EXPECT_TRUE(fs::is_symlink(install / ".linked.5.6.temp"));
  EXPECT_EQ(outside.ReadFile(".victim.1.2.temp"), "not ours");
}

// Pairs each kind of match with a near miss: another case and a path below the name are reserved,
// while the same name in a subfolder or with a further extension is not.
TEST(ContainerlessWorkTest, BookkeepingNamesAreKnownInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"update.lock", true},       {"cleanup.journal", true},
      {"Cleanup.Marker", true},    {"update.lock/inside", true},
      {"sub/update.lock", false},  {"update.lock.txt", false},
      {"cleanup", false},          {"Update.Hashes", true},
      {"update.hashes.new", true}, {"cleanup.journal.new", true},
  };
  for (const auto& [path, reserved] : cases) EXPECT_EQ(IsBookkeepingName(path), reserved) << path;
}

// Both contents have 13 bytes and the file is rewritten in place, so size and inode stay the same
// and only the nanoseconds can tell the versions apart.
TEST(ContainerlessWorkTest, TheMd5CacheSeesARewriteWithinTheSameSecond) {
  test::TempDir dir;
  const std::string path = dir / "f";
  std::ofstream(path) << "first content";
  // Sets the time explicitly, so the result does not depend on the clock or on how fast the test
  // runs.
  struct timespec times[2] = {{1700000000, 100}, {1700000000, 100}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  Key first;
  ASSERT_EQ(ComputeCachedFileMD5(path.c_str(), st, first), E_SUCCESS);
  EXPECT_TRUE(IsMD5Cached(path.c_str(), st));

  // Same size, same whole second, another nanosecond.
  std::ofstream(path) << "other content";
  times[0].tv_nsec = times[1].tv_nsec = 200;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_FALSE(IsMD5Cached(path.c_str(), st));
  Key second, direct;
  ASSERT_EQ(ComputeCachedFileMD5(path.c_str(), st, second), E_SUCCESS);
  // Hashes without the cache, to show that the second result comes from the new content and not
  // from the old entry.
  ASSERT_EQ(ComputeFileMD5Key(direct, path.c_str(), 4096, nullptr), E_SUCCESS);
  EXPECT_EQ(second, direct);
  EXPECT_FALSE(second == first);
  // The cache outlives the test, so the entries are dropped for the tests that follow.
  ClearProcessCaches();
}

// The plain folder is expected to be case-sensitive, so the temporary folder has to be on a file
// system that is.
TEST(ContainerlessWorkTest, FileSystemCaseProbe) {
  kavo::test::TempDir dir;
  // Never created, so the link in the last case dangles; a probe that followed it would create
  // this file.
  const fs::path outside = fs::path(dir.path()) / "outside";
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& folder, const fs::path& outside);
    bool probed, sensitive;
  };
  const Case cases[] = {
      {"plain folder", [](const fs::path& f, const fs::path&) { fs::create_directories(f); }, true, true},
      // Opening the other spelling succeeds as it would where case folds.
      {"the other spelling opens",
       [](const fs::path& f, const fs::path&) {
         fs::create_directories(f);
         std::ofstream(f / "fscheck.temp") << "";
       },
       true, false},
      {"no folder", [](const fs::path&, const fs::path&) {}, false, false},
      {"probe name is a link",
       [](const fs::path& f, const fs::path& o) {
         fs::create_directories(f);
         fs::create_symlink(o, f / "FSCHECK.temp");
       },
       false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = fs::path(dir.path()) / std::to_string(n++);
    c.arrange(folder, outside);
    // Starts as true, so the cases that cannot be probed show that the function clears it.
    bool probed = true;
    EXPECT_EQ(ProbeFileSystemCase(folder.string(), probed), c.sensitive) << c.name;
    EXPECT_EQ(probed, c.probed) << c.name;
    if (c.probed) {
      EXPECT_FALSE(fs::exists(folder / "FSCHECK.temp")) << c.name;
    }
    EXPECT_FALSE(fs::exists(outside)) << c.name;
  }
  // Once answered, the answer holds for every folder of the process.
  const bool first = IsFileSystemCaseSensitive(dir.path());
  // Folder "1" still holds "fscheck.temp" and a new probe there would answer false, and "missing"
  // cannot be probed at all. Getting the first answer for both shows that it is remembered.
  EXPECT_EQ(IsFileSystemCaseSensitive((fs::path(dir.path()) / "1").string()), first);
  EXPECT_EQ(IsFileSystemCaseSensitive((fs::path(dir.path()) / "missing").string()), first);

  // The last name starts with two non-ASCII bytes, which folding must leave as they are.
  const std::tuple<const char*, bool, const char*> names[] = {{"Data/Foo.BIN", true, "Data/Foo.BIN"},
                                                              {"Data/Foo.BIN", false, "data/foo.bin"},
                                                              {"\xc3\x84x", false, "\xc3\x84x"}};
  for (const auto& [path, sensitive, want] : names) EXPECT_EQ(FileSystemName(path, sensitive), want) << path;
}

}  // namespace
}  // namespace kavo
