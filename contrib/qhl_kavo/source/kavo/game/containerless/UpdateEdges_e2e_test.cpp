// The in-place update at the edges of what a folder and a manifest may hold:
// files of the user's where the build changes shape, names and paths near
// the system's limits, full disks and folders that cannot be written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/game/containerless/testsupport/UpdateE2E.h"
#include "kavo/testsupport/LogCapture.h"

namespace kavo {
namespace {

using namespace test;

TEST_F(ContainerlessUpdateE2E, FilesTheBuildsDoNotListAreKeptWhereTheFolderChangesShape) {
  const peers::cdn::BuiltProduct s1 = generator_->Build(WithShapes1(Build1())),
                                 s2 = generator_->Build(WithShapes2(Build2()));
  const Snapshot oldBuild = Expected(Linux(WithShapes1(Build1()))), newBuild = Expected(Linux(WithShapes2(Build2())));
  struct Case {
    const char* name;
    const char* userFile;
    bool oldKnown;
    bool refused;  // else the update goes through around the user's file
  };
  const Case cases[] = {
      // z is a folder of build 1 and a file of build 2.
      {"in a folder that becomes a file", "z/notes.txt", true, true},
      {"in a folder that becomes a file, the old build unknown", "z/notes.txt", false, true},
      {"deep in a folder that becomes a file", "z/sub/notes.txt", true, true},
      // gone/deep is dropped by build 2.
      {"in a folder the new build drops", "gone/deep/mine.txt", true, false},
  };
  for (bool useTempForNew : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (useTempForNew ? ", temp for new" : ", temp for old"));
      fs::remove_all(folder_);
      WriteTree(folder_, Linux(WithShapes1(Build1())));
      WriteTree(folder_, {{c.userFile, "the user's own\n", {}}});
      recorder_.errors.clear();
      const bool updated = Update(s2, c.oldKnown ? s1.buildKey : Key(), useTempForNew);
      Snapshot want = c.refused ? oldBuild : newBuild;
      AddFile(want, c.userFile, "the user's own\n");
      EXPECT_TREE(Installed(folder_), want);
      EXPECT_EQ(updated, !c.refused) << recorder_.Errors();
      if (!c.refused) continue;
      ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
      EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_INSTALL_IO);
      // Named, relative to the folder, whichever unknown file was found first.
      EXPECT_NE(recorder_.errors[0].second.find("'z/"), std::string::npos) << recorder_.Errors();
    }
  }
}

// The path is what the user acts on: within the reporter's 200 bytes it keeps its
// whole length before the words around it do, and the log has the line uncut.
TEST_F(ContainerlessUpdateE2E, ALongPathInARefusalIsNamedWhole) {
  const peers::cdn::BuiltProduct s1 = generator_->Build(WithShapes1(Build1())),
                                 s2 = generator_->Build(WithShapes2(Build2()));
  const std::string userFile = "z/" + std::string(125, 'u') + "/notes.txt";
  fs::remove_all(folder_);
  WriteTree(folder_, Linux(WithShapes1(Build1())));
  WriteTree(folder_, {{userFile, "the user's own\n", {}}});
  recorder_.errors.clear();
  LogCapture log;
  EXPECT_FALSE(Update(s2, s1.buildKey));
  ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
  const std::string& text = recorder_.errors[0].second;
  EXPECT_NE(text.find("'" + userFile + "'"), std::string::npos) << text;
  EXPECT_LT(text.size(), 200u);
  EXPECT_TRUE(log.Contains("nothing was changed - '" + userFile + "'")) << log.All();
}

TEST_F(ContainerlessUpdateE2E, AManifestWithAFileWhereItHasAFolderIsRefusedBeforeAnythingIsTouched) {
  std::vector<ProductFile> files = Build2();
  files.push_back({"z", "z as a file\n", {"Linux"}});
  files.push_back({"z/w.txt", "z as a folder\n", {"Linux"}});
  const peers::cdn::BuiltProduct v = generator_->Build(files);
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    recorder_.errors.clear();
    EXPECT_FALSE(Update(v, v1_.buildKey, useTempForNew));
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
    EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_INSTALL_MANIFEST);
    EXPECT_NE(recorder_.errors[0].second.find("'z/w.txt'"), std::string::npos) << recorder_.Errors();
  }
}

// An install path of `name` in folders of at most 200 bytes, so that it and the folder make
// `length` bytes.
std::string PathOfLength(const std::string& folder, size_t length, const std::string& name) {
  std::string path;
  size_t left = length - folder.size() - 1 - name.size();
  for (char c = 'a'; left > 0; ++c) {
    const size_t part = std::min<size_t>(left - 1, 200);
    path += std::string(part == 0 ? 1 : part, c) + "/";
    left -= (part == 0 ? 1 : part) + 1;
  }
  return path + name;
}

TEST_F(ContainerlessUpdateE2E, NamesAndPathsUpToTheLimitsInstallWithEitherStrategyAndLongerOnesAreRefused) {
  const std::vector<std::string> fitting = {"names/" + std::string(242, 'n'), "names/" + std::string(255, 'm'),
                                            PathOfLength(folder_, 1015, "f1015"), PathOfLength(folder_, 1023, "f")};
  ASSERT_EQ(folder_.size() + 1 + fitting[2].size(), 1015u);
  auto build = [&](const char* content) {
    std::vector<ProductFile> files = Build1();
    for (const std::string& path : fitting) files.push_back({path, content + path.substr(path.size() - 8), {"Linux"}});
    return files;
  };
  const std::vector<ProductFile> first = build("first "), second = build("second ");
  const peers::cdn::BuiltProduct a = generator_->Build(first), b = generator_->Build(second);
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    fs::remove_all(folder_);
    recorder_.errors.clear();
    ASSERT_TRUE(Update(a, Key(), useTempForNew)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(first)));
    // Replaced: beside each file a temporary name, or the old one moved aside to one.
    ASSERT_TRUE(Update(b, a.buildKey, useTempForNew)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(second)));
  }
  const struct {
    std::string path;
    const char* why;
    PathRefusal kind;  // as the reporter is told it
  } refused[] = {{PathOfLength(folder_, 1024, "f"), "too long", PathRefusal::kTooLong},
                 {PathOfLength(folder_, 1100, "f1100"), "too long", PathRefusal::kTooLong},
                 // A path in a bundle leaves room for the bundle's copy an update makes.
                 {"Game.app/" + PathOfLength(folder_ + "/Game.app", 1017, "g1017"), "at most 1016 in a bundle",
                  PathRefusal::kTooLong},
                 {"names/" + std::string(256, 'x'), "name in it is longer", PathRefusal::kNameTooLong}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path.size());
    std::vector<ProductFile> files = Build1();
    files.push_back({r.path, "never written\n", {"Linux"}});
    const peers::cdn::BuiltProduct v = generator_->Build(files);
    recorder_.errors.clear();
    recorder_.refusals.clear();
    EXPECT_FALSE(Update(v, b.buildKey));
    ASSERT_EQ(recorder_.refusals.size(), 1u);
    EXPECT_EQ(recorder_.refusals[0].first, r.path);
    EXPECT_EQ(recorder_.refusals[0].second, r.kind);
    EXPECT_TREE(Installed(folder_), Expected(Linux(second)));
    ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
    const std::string& text = recorder_.errors[0].second;
    EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_INSTALL_MANIFEST);
    // The reason whole, and the path's end: what was cut is the middle of the path.
    EXPECT_NE(text.find(r.why), std::string::npos) << text;
    EXPECT_NE(text.find(r.path.substr(r.path.size() - 12) + "'"), std::string::npos) << text;
    EXPECT_LT(text.size(), 200u);
  }
}

TEST_F(ContainerlessUpdateE2E, ABundleWithAPathAtItsLimitIsReplacedLeavingNothingBehind) {
  // Moved aside under a temporary name at the commit, the old bundle's deepest path passes 1023 bytes.
  const std::string deep = "Game.app/" + PathOfLength(folder_ + "/Game.app", 1016, "g1016");
  ASSERT_EQ(folder_.size() + 1 + deep.size(), 1016u);
  auto build = [&](const char* content) {
    std::vector<ProductFile> files = Build1();
    files.push_back({deep, content, {"Linux"}});
    return files;
  };
  const std::vector<ProductFile> first = build("first\n"), second = build("second\n");
  const peers::cdn::BuiltProduct a = generator_->Build(first), b = generator_->Build(second);
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    fs::remove_all(folder_);
    recorder_.errors.clear();
    ASSERT_TRUE(Update(a, Key(), useTempForNew)) << recorder_.Errors();
    ASSERT_TRUE(Update(b, a.buildKey, useTempForNew)) << recorder_.Errors();
    // No old bundle, and no record of one left for a later start.
    EXPECT_FALSE(fs::exists(folder_ + "/" + kavo_ContainerlessUpdate::kLeftoversName));
    EXPECT_TREE(Installed(folder_), Expected(Linux(second)));
    // One that an earlier build could not delete, and kept on record, goes with the next update.
    const std::string aside = ".Game.app.3.77.temp";
    WriteTree(folder_, {{aside + deep.substr(deep.find('/')), "stuck\n", {}}});
    ASSERT_TRUE(kavo_ContainerlessUpdate::KeepLeftovers(folder_, {aside}));
    ASSERT_TRUE(Update(a, b.buildKey, useTempForNew)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(first)));
  }
}

TEST_F(ContainerlessUpdateE2E, AnObsoleteFileThatCannotBeMovedAsideFailsTheUpdateInEitherStrategy) {
  const std::string stuck = folder_ + "/data/old.txt";
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    if (!SetImmutable(stuck, true)) GTEST_SKIP() << "no immutable flag here";
    recorder_.errors.clear();
    const bool updated = Update(v2_, v1_.buildKey, useTempForNew);
    SetImmutable(stuck, false);
    EXPECT_FALSE(updated);
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
    ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
    EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_CLEANUP_ROLLED_BACK) << recorder_.Errors();
  }
}

TEST_F(ContainerlessUpdateE2E, AFolderThatCannotBeWrittenIsReportedAsSuch) {
  WriteTree(folder_, Linux(Build1()));
  if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno) << ")";
  const bool readOnly = ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  const bool updated = readOnly && Update(v2_, v1_.buildKey);
  ::umount2(folder_.c_str(), MNT_DETACH);
  ASSERT_TRUE(readOnly) << std::strerror(errno);
  EXPECT_FALSE(updated);
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build1())));
  ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
  EXPECT_EQ(recorder_.errors[0].first, clupdater::CLU_INSTALL_IO);
  EXPECT_NE(recorder_.errors[0].second.find("cannot be written"), std::string::npos) << recorder_.Errors();
}

// Leaves about `free` bytes free on the file system of `folder` with the file `filler`.
bool FillTo(const std::string& folder, const std::string& filler, uint64_t free) {
  fs::remove(filler);
  struct statvfs v;
  if (::statvfs(folder.c_str(), &v) != 0) return false;
  const uint64_t available = uint64_t{v.f_bavail} * v.f_frsize;
  if (available <= free) return true;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool filled = ::posix_fallocate(fd, 0, static_cast<off_t>(available - free)) == 0;
  ::close(fd);
  return filled;
}

TEST_F(ContainerlessUpdateE2E, AFullDiskIsReportedAsDiskFullWhateverTheFillLevel) {
  const std::string small = install_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a size-limited tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  test::PowerCutDisk disk;
  std::string why;
  const bool ext4 = disk.Open(8, &why);
  std::vector<std::string> volumes = {small};
  if (ext4) volumes.push_back(disk.MountPoint());
  const Snapshot oldBuild = Expected(Linux(Build1())), newBuild = Expected(Linux(Build2()));
  for (const std::string& volume : volumes) {
    SCOPED_TRACE(volume == small ? "tmpfs" : "ext4");
    folder_ = volume + "/game";
    // Whether the update went through with `free` bytes left: either way one build, and a failure
    // said to be the full disk's.
    auto updateWith = [&](uint64_t free) {
      SCOPED_TRACE(free);
      fs::remove_all(folder_);
      fs::remove(volume + "/filler");
      WriteTree(folder_, Linux(Build1()));
      EXPECT_TRUE(FillTo(volume, volume + "/filler", free));
      recorder_.errors.clear();
      const bool updated = Update(v2_, v1_.buildKey);
      EXPECT_TREE(Installed(folder_), updated ? newBuild : oldBuild);
      for (const auto& [code, text] : recorder_.errors)
        EXPECT_EQ(code, clupdater::CLU_INSTALL_DISK_FULL) << recorder_.Errors();
      EXPECT_TRUE(updated || !recorder_.errors.empty());
      return updated;
    };
    for (uint64_t free : {0, 4096, 16384, 65536, 200000, 400000}) updateWith(free);
    // What fails last, with just too little left, is the commit's: the least that does, by halving.
    uint64_t fails = 400000, goes = 1600000;
    ASSERT_TRUE(updateWith(goes));
    while (goes - fails > 4096) {
      const uint64_t middle = (fails + goes) / 2;
      (updateWith(middle) ? goes : fails) = middle;
    }
    for (uint64_t free = goes - 4096; free < goes; free += 512) updateWith(free);
    if (HasFailure()) return;
  }
  if (!ext4) GTEST_SKIP() << "tried on tmpfs only: " << why;
}

}  // namespace
}  // namespace kavo
