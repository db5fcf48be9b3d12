// What the next start makes of an update cut short: whatever the folder is
// called by then, whichever build resumes it, whatever an earlier cleanup
// could not delete.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/game/containerless/PostWorkArray.h"
#include "kavo/game/containerless/UpdateJournal.h"
#include "kavo/game/containerless/testsupport/UpdateE2E.h"

namespace kavo {
namespace {

using namespace test;
using kavo_ContainerlessUpdate::UpdateJournal;

// Kills the process at the `gKillNth` step named `gKillWhat` once the post phase has begun.
const char* gKillWhat = "";
int gKillNth = 0;
bool gInPostPhase = false;
void KillInThePostPhase(const char* what, const char* path) {
  const std::string name = path ? path : "";
  const std::string marker = std::string("/") + kavo_ContainerlessUpdate::PostWorkArray::kMarkerName;
  if (!std::strcmp(what, "write") && name.size() >= marker.size() &&
      name.compare(name.size() - marker.size(), marker.size(), marker) == 0)
    gInPostPhase = true;
  if (gInPostPhase && !std::strcmp(what, gKillWhat) && --gKillNth == 0) ::kill(::getpid(), SIGKILL);
}

class UpdateRecoveryE2E : public ContainerlessUpdateE2E {
 protected:
  // Runs the update in a child killed at the nth step `what` of its post phase; true when it was.
  bool KilledInThePostPhase(const ContainerlessUpdateParams& p, const char* what, int nth) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      gKillWhat = what;
      gKillNth = nth;
      gInPostPhase = false;
      kavo_ContainerlessUpdate::SetFsStepHook(KillInThePostPhase);
      ContainerlessUpdateParams q = p;
      q.reporter = nullptr;
      RunInChild(q);
      ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST_F(UpdateRecoveryE2E, AnUpdateCutInItsCommitIsFinishedWhateverTheFolderIsCalledNow) {
  const std::string home = folder_;
  const Snapshot newBuild = Expected(Linux(Build2()));
  const std::string cwd = fs::current_path();
  struct Case {
    const char* name;
    std::function<std::string()> nameIt;  // arranges the folder, returns the name the update is given
    std::string holder;                   // where the folder is then
  };
  const Case cases[] = {
      {"with a trailing slash", [&] { return home + "/"; }, home},
      {"relative",
       [&] {
         fs::current_path(install_.path());
         return std::string("game");
       },
       home},
      {"through a link to its parent",
       [&] {
         fs::create_directory_symlink(install_.path(), install_ / "via");
         return install_ / "via/game";
       },
       home},
      {"moved",
       [&] {
         fs::rename(home, install_ / "moved");
         return install_ / "moved";
       },
       install_ / "moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(install_ / "moved");
    fs::remove(install_ / "via");
    WriteTree(home, Linux(Build1()));
    ContainerlessUpdateParams p = Params(v2_);
    p.oldBuildConfigKey = v1_.buildKey;
    ASSERT_TRUE(KilledInThePostPhase(p, "rename", 2));
    ASSERT_TRUE(fs::exists(home + "/" + UpdateJournal::kName));
    const std::string given = c.nameIt();
    Key holds;
    EXPECT_EQ(RecoverInstallFolder(given, &holds), E_SUCCESS);
    EXPECT_TREE(Installed(c.holder), newBuild);
    EXPECT_EQ(holds.ToHexString(), v2_.buildKey.ToHexString());
    // A later update over the same name goes through.
    folder_ = given;
    recorder_.errors.clear();
    EXPECT_TRUE(Update(v2_, v2_.buildKey)) << recorder_.Errors();
    EXPECT_TREE(Installed(c.holder), newBuild);
    fs::current_path(cwd);
    folder_ = home;
  }
}

TEST_F(UpdateRecoveryE2E, AnUpdateCutInItsCommitIsFinishedOnADiskThatComesBackElsewhere) {
  // A removable disk, or a file system whose device numbers are handed out at each mount: the
  // folder comes back under another name and another device number, with its own inode.
  test::PowerCutDisk disk;
  std::string why;
  if (!disk.Open(32, &why)) GTEST_SKIP() << "no loop-mounted ext4: " << why;
  constexpr size_t kScale = 100;
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(Build1(kScale));
  v2_ = generator_->Build(Build2(kScale));
  folder_ = disk.MountPoint() + "/game";
  WriteTree(folder_, Linux(Build1(kScale)));
  ContainerlessUpdateParams p = Params(v2_);
  p.oldBuildConfigKey = v1_.buildKey;
  ASSERT_TRUE(KilledInThePostPhase(p, "rename", 2));
  struct stat before;
  ASSERT_EQ(::stat(folder_.c_str(), &before), 0);
  ASSERT_TRUE(disk.MountElsewhere(&why)) << why;
  folder_ = disk.MountPoint() + "/game";
  struct stat after;
  ASSERT_EQ(::stat(folder_.c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev);
  ASSERT_EQ(after.st_ino, before.st_ino);
  Key holds;
  EXPECT_EQ(RecoverInstallFolder(folder_, &holds), E_SUCCESS);
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2(kScale))));
  EXPECT_EQ(holds.ToHexString(), v2_.buildKey.ToHexString());
}

TEST_F(UpdateRecoveryE2E, AJournalWrittenForAnotherFolderIsRefusedSayingWhich) {
  WriteTree(folder_, Linux(Build1()));
  ContainerlessUpdateParams p = Params(v2_);
  p.oldBuildConfigKey = v1_.buildKey;
  ASSERT_TRUE(KilledInThePostPhase(p, "rename", 2));
  // The journal alone, copied into another install of the old build.
  const std::string other = install_ / "other";
  WriteTree(other, Linux(Build1()));
  fs::copy_file(folder_ + "/" + UpdateJournal::kName, other + "/" + UpdateJournal::kName);
  const Snapshot before = Installed(other);
  const std::string home = folder_;
  folder_ = other;
  EXPECT_FALSE(Update(v2_, v1_.buildKey));
  ASSERT_EQ(recorder_.errors.size(), 1u) << recorder_.Errors();
  EXPECT_NE(recorder_.errors[0].second.find("another folder"), std::string::npos) << recorder_.Errors();
  EXPECT_NE(recorder_.errors[0].second.find(home), std::string::npos) << recorder_.Errors();
  EXPECT_TREE(Installed(other), before);
  // The folder it was written for recovers.
  EXPECT_EQ(RecoverInstallFolder(home), E_SUCCESS);
  EXPECT_TREE(Installed(home), Expected(Linux(Build2())));
}

// Swaps `gSwapFolder` for a link to `gSwapCopy` when the file named `gSwapWhen` is renamed into
// place, moving the real folder to `gSwapAway`.
std::string gSwapFolder, gSwapWhen, gSwapCopy, gSwapAway;
void SwapForALink(const char* what, const char* path) {
  if (gSwapFolder.empty() || std::strcmp(what, "rename") != 0 || std::string(path).rfind(gSwapWhen, 0) != 0) return;
  fs::rename(gSwapFolder, gSwapAway);
  fs::create_directory_symlink(gSwapCopy, gSwapFolder);
  gSwapFolder.clear();
}

TEST_F(UpdateRecoveryE2E, ALinkSwappedInUnderwayDoesNotFoolTheRollback) {
  // With the old-file strategy the old file is moved aside first; the folder then becomes a link
  // to a copy of how it was, which holds the old file under its own name.
  test::TempDir outside;
  WriteTree(folder_, Linux(Build1()));
  fs::copy(folder_ + "/data", outside / "copy", fs::copy_options::recursive);
  const Snapshot oldBuild = Installed(folder_), copy = Snap(outside / "copy");
  gSwapFolder = folder_ + "/data";
  gSwapWhen = folder_ + "/data/.big.dat.";
  gSwapCopy = outside / "copy";
  gSwapAway = outside / "real";
  kavo_ContainerlessUpdate::SetFsStepHook(SwapForALink);
  test::LogCapture log;
  EXPECT_FALSE(Update(v2_, v1_.buildKey, false));
  kavo_ContainerlessUpdate::SetFsStepHook(nullptr);
  EXPECT_TRUE(log.Contains("Rollback: a link stands on the way - " + folder_ + "/data/.big.dat."));
  ASSERT_TRUE(gSwapFolder.empty()) << "the swap was never made";
  EXPECT_TREE(Snap(outside / "copy"), copy);
  ASSERT_FALSE(recorder_.errors.empty());
  EXPECT_EQ(recorder_.errors.back().first, clupdater::CLU_CLEANUP_REPAIR) << recorder_.Errors();
  for (const auto& [code, text] : recorder_.errors)
    EXPECT_EQ(text.find("nothing was changed"), std::string::npos) << recorder_.Errors();
  // What could not be undone through the link is still in the journal: with the folder back, the
  // next start puts the old file back.
  EXPECT_TRUE(fs::exists(folder_ + "/" + UpdateJournal::kName));
  fs::remove(folder_ + "/data");
  fs::rename(outside / "real", folder_ + "/data");
  EXPECT_EQ(RecoverInstallFolder(folder_), E_SUCCESS);
  EXPECT_TREE(Installed(folder_), oldBuild);
}

// Makes the first moved-aside file of `gStuckPrefix` that the cleanup deletes undeletable.
std::string gStuckPrefix, gStuck;
void StickTheFirstAside(const char* what, const char* path) {
  if (!gStuck.empty() || std::strcmp(what, "unlink") != 0 || std::string(path).rfind(gStuckPrefix, 0) != 0) return;
  if (SetImmutable(path, true)) gStuck = path;
}

TEST_F(UpdateRecoveryE2E, AMovedAsideFileTheCleanupCouldNotDeleteIsDeletedByALaterStart) {
  for (bool useTempForNew : {true, false}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1()));
    gStuck.clear();
    gStuckPrefix = folder_ + "/data/.big.dat.";
    kavo_ContainerlessUpdate::SetFsStepHook(StickTheFirstAside);
    const bool updated = Update(v2_, v1_.buildKey, useTempForNew);
    kavo_ContainerlessUpdate::SetFsStepHook(nullptr);
    if (gStuck.empty()) GTEST_SKIP() << "no immutable flag here";
    EXPECT_TRUE(updated) << recorder_.Errors();
    // A start while it still cannot go keeps it on record.
    EXPECT_EQ(RecoverInstallFolder(folder_), E_SUCCESS);
    EXPECT_TRUE(fs::exists(gStuck));
    SetImmutable(gStuck, false);
    // The next start deletes it, and nothing else.
    EXPECT_EQ(RecoverInstallFolder(folder_), E_SUCCESS);
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build2())));
  }
}

TEST_F(UpdateRecoveryE2E, APowerCutRightAfterAnUpdateLeavesNoLockBehind) {
  test::PowerCutDisk disk;
  std::string why;
  if (!disk.Open(32, &why)) GTEST_SKIP() << "no loop-mounted ext4 whose power could be cut: " << why;
  constexpr size_t kScale = 100;
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(Build1(kScale));
  v2_ = generator_->Build(Build2(kScale));
  folder_ = disk.MountPoint() + "/game";
  WriteTree(folder_, Linux(Build1(kScale)));
  ::sync();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ContainerlessUpdateParams p = Params(v2_);
    p.oldBuildConfigKey = v1_.buildKey;
    p.reporter = nullptr;
    const bool ok = RunInChild(p);
    disk.CutPower();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(disk.Remount(&why)) << why;
  EXPECT_TREE(Installed(folder_), Expected(Linux(Build2(kScale))));
}

// Build 2 without the file it added, and with one of its own.
std::vector<ProductFile> Build3(size_t scale) {
  std::vector<ProductFile> v = Build2(scale);
  v.erase(std::remove_if(v.begin(), v.end(), [](const ProductFile& f) { return f.path == "new/dir/added.txt"; }),
          v.end());
  v.push_back({"c/only.txt", "only in build 3\n", {"Linux"}});
  return v;
}

TEST_F(UpdateRecoveryE2E, AnUpdateCutShortAndResumedByANewerBuildEndsAsExactlyThatBuild) {
  constexpr size_t kScale = 100;
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(Build1(kScale));
  v2_ = generator_->Build(Build2(kScale));
  const peers::cdn::BuiltProduct v3 = generator_->Build(Build3(kScale));
  const Snapshot newest = Expected(Linux(Build3(kScale)));
  const std::string killed = install_ / "killed";
  int total = -1;
  for (int killAt = 0; total < 0 || killAt <= total; ++killAt) {
    SCOPED_TRACE(killAt);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1(kScale)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gKillAt = killAt;
      gSteps = 0;
      kavo_ContainerlessUpdate::SetFsStepHook(KillHook);
      ContainerlessUpdateParams p = Params(v2_);
      p.oldBuildConfigKey = v1_.buildKey;
      p.reporter = nullptr;
      RunInChild(p);
      if (killAt == 0) std::ofstream(install_ / "steps") << gSteps;
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (total < 0) {
      total = std::stoi(install_.ReadFile("steps"));
      continue;
    }
    if (RanThroughItsSteps(status)) {
      EXPECT_TREE(Installed(folder_), Expected(Linux(Build2(kScale))));
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << killAt;
    // Killed before the journal was begun or after it was removed, the folder holds one build
    // whole, and only the caller can say which.
    const bool recorded = fs::exists(folder_ + "/" + UpdateJournal::kName);
    Snapshot now = Installed(folder_);
    now.erase(UpdateJournal::kLockName);
    const bool holdsBuild2 = now == Expected(Linux(Build2(kScale)));
    fs::remove_all(killed);
    fs::copy(folder_, killed, fs::copy_options::recursive);
    for (const Key& said : {v1_.buildKey, v2_.buildKey}) {
      if (!recorded && holdsBuild2 != (said == v2_.buildKey)) continue;
      SCOPED_TRACE(said == v1_.buildKey ? "said to hold build 1" : "said to hold build 2");
      fs::remove_all(folder_);
      fs::copy(killed, folder_, fs::copy_options::recursive);
      recorder_.errors.clear();
      ASSERT_TRUE(Update(v3, said)) << recorder_.Errors();
      const Snapshot after = Installed(folder_);
      ASSERT_TRUE(after == newest) << Describe(after);
    }
  }
}

TEST_F(UpdateRecoveryE2E, ARecoveredFolderStillSaysWhichBuildItHoldsWhenTheNextRunEndsEarly) {
  // Killed in its commit, an update to build 2 is finished by the recovery of the next run, to
  // build 3, which the user then cancels. The caller still believes build 1 is installed.
  constexpr size_t kScale = 100;
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(Build1(kScale));
  v2_ = generator_->Build(Build2(kScale));
  const peers::cdn::BuiltProduct v3 = generator_->Build(Build3(kScale));
  struct Case {
    const char* when;
    std::function<bool(uint32_t, const char*)> onProgress;  // false cancels
  } cases[] = {
      {"before it begins a journal of its own", [](uint32_t phase, const char*) { return phase != 2; }},
      {"while it installs, which it rolls back",
       [](uint32_t phase, const char* name) { return !(phase == 10 && name && *name); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1(kScale)));
    ContainerlessUpdateParams p = Params(v2_);
    p.oldBuildConfigKey = v1_.buildKey;
    ASSERT_TRUE(KilledInThePostPhase(p, "rename", 2));
    recorder_.onProgress = c.onProgress;
    EXPECT_FALSE(Update(v3, v1_.buildKey));
    recorder_.onProgress = nullptr;
    Snapshot now = Installed(folder_);
    now.erase(UpdateJournal::kName);
    EXPECT_TREE(now, Expected(Linux(Build2(kScale))));
    recorder_.errors.clear();
    ASSERT_TRUE(Update(v3, v1_.buildKey)) << recorder_.Errors();
    EXPECT_TREE(Installed(folder_), Expected(Linux(Build3(kScale))));
  }
}

TEST_F(UpdateRecoveryE2E, ARunThatRecoveredAnotherBuildAndIsKilledAtAnyStepLeavesTheNextOneExactlyItsBuild) {
  // An update to build 2 killed in its commit; the next run, to build 3, recovers it and is then
  // killed at each of its steps in turn; the one after that, still told build 1, ends as build 3.
  constexpr size_t kScale = 100;
  generator_ = std::make_unique<peers::cdn::ProductGenerator>(cdn_.path(), options_);
  v1_ = generator_->Build(Build1(kScale));
  v2_ = generator_->Build(Build2(kScale));
  const peers::cdn::BuiltProduct v3 = generator_->Build(Build3(kScale));
  const Snapshot newest = Expected(Linux(Build3(kScale)));
  int total = -1;
  for (int killAt = 0; total < 0 || killAt <= total; ++killAt) {
    SCOPED_TRACE(killAt);
    fs::remove_all(folder_);
    WriteTree(folder_, Linux(Build1(kScale)));
    ContainerlessUpdateParams p = Params(v2_);
    p.oldBuildConfigKey = v1_.buildKey;
    ASSERT_TRUE(KilledInThePostPhase(p, "rename", 2));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gKillAt = killAt;
      gSteps = 0;
      kavo_ContainerlessUpdate::SetFsStepHook(KillHook);
      ContainerlessUpdateParams q = Params(v3);
      q.oldBuildConfigKey = v1_.buildKey;
      q.reporter = nullptr;
      RunInChild(q);
      if (killAt == 0) std::ofstream(install_ / "steps") << gSteps;
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (total < 0) {
      total = std::stoi(install_.ReadFile("steps"));
      continue;
    }
    if (RanThroughItsSteps(status)) {
      EXPECT_TREE(Installed(folder_), newest);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << killAt;
    recorder_.errors.clear();
    ASSERT_TRUE(Update(v3, v1_.buildKey)) << recorder_.Errors();
    const Snapshot after = Installed(folder_);
    ASSERT_TRUE(after == newest) << "killed at step " << killAt << " of " << total << ":\n" << Describe(after);
  }
}

}  // namespace
}  // namespace kavo
