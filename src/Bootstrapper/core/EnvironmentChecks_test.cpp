#include "src/Bootstrapper/core/EnvironmentChecks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/process/ProcessQueries.h"
#include "platform/launch/ProcessList.h"
#include "src/Agent/testsupport/StrangerServer.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using Corvanta::File::testing::ScratchFolder;

// A process whose executable sits inside the named bundle; stopped when the
// object goes. Detached, it is no descendant of this one, as another run of
// the program would be; otherwise it is our child.
class BundledProcess {
 public:
  BundledProcess(const ScratchFolder& root, const std::string& bundle, bool detached = true) : detached_(detached) {
    const std::string folder = root / (bundle + "/Contents/MacOS");
    fs::create_directories(folder);
    const std::string program = folder + "/sleep";
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      pid_t started = ::getpid();
      if (detached && (started = ::fork()) != 0) {
        // The middle process tells the grandchild's pid and leaves it to init.
        (void)!::write(fds[1], &started, sizeof started);
        ::_exit(0);
      }
      if (!detached) (void)!::write(fds[1], &started, sizeof started);
      ::close(fds[1]);
      ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (::read(fds[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    ::close(fds[0]);
    if (detached) ::waitpid(child, nullptr, 0);
  }
  ~BundledProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      if (!detached_) ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  bool detached_;
  pid_t pid_ = -1;
};

// Until the process list shows the program (exec has happened), within a bound.
void AwaitExec(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    char name[64] = {};
    if (Corvanta::Process::GetName(pid, name, sizeof name) && std::string(name) == "sleep") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a run started after everything so far counts: its own process,
// forked a few clock ticks from now, answers.
int32_t CountFromANewerRun(const std::function<int32_t()>& count) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(count() + 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -100;
  return WEXITSTATUS(status) - 1;
}

int32_t CountFromANewerRun(const std::string& bundle) {
  return CountFromANewerRun([bundle] { return CountOtherInstances(bundle); });
}

TEST(CountOtherInstances, OnlyTheWholeBundleNameCounts) {
  ScratchFolder root;
  BundledProcess same(root, "QhTestSetup.app");
  BundledProcess longer(root, "QhTestSetup.app.app");
  BundledProcess shorter(root, "QhTest.app");
  for (pid_t pid : {same.Pid(), longer.Pid(), shorter.Pid()}) AwaitExec(pid);
  EXPECT_EQ(CountFromANewerRun("QhTestSetup.app"), 1);
  EXPECT_EQ(CountFromANewerRun("qhtestsetup.APP"), 1);
  EXPECT_EQ(CountFromANewerRun("QhTestSetup"), 0);
  // "QhTestSetup.app" begins this name, yet is another program.
  EXPECT_EQ(CountFromANewerRun("QhTestSetup.app.app"), 1);
  EXPECT_EQ(CountFromANewerRun("QhNothing.app"), 0);
}

// Two copies started at the same moment each see the other: the older one
// goes on and the younger yields, so exactly one installs.
TEST(CountOtherInstances, OfTwoCopiesTheOlderGoesOnAndTheYoungerYields) {
  ScratchFolder root;
  BundledProcess younger(root, "QhPairTest.app");
  AwaitExec(younger.Pid());
  EXPECT_EQ(CountOtherInstances("QhPairTest.app"), 0) << "this process is the older copy";
  EXPECT_EQ(CountFromANewerRun("QhPairTest.app"), 1) << "a copy started later yields to the one before it";
}

// A child of this process started from the same bundle (as the crash
// handling's helper is) is no other copy of the program; another run is.
TEST(CountOtherInstances, ChildrenOfThisProcessAreNoOtherInstance) {
  ScratchFolder root;
  // A name of its own: the other test's processes may run at the same time.
  const auto countWithAChild = [&root] {
    BundledProcess child(root, "QhChildTest.app", false);
    AwaitExec(child.Pid());
    return CountOtherInstances("QhChildTest.app");
  };
  EXPECT_EQ(CountFromANewerRun(countWithAChild), 0);
  BundledProcess other(root, "QhChildTest.app");
  AwaitExec(other.Pid());
  EXPECT_EQ(CountFromANewerRun(countWithAChild), 1);
}

// One user's running setup must not change what another user's run does:
// only runs of the same user count.
TEST(CountOtherInstances, RunsOfOtherUsersDoNotCount) {
  using Agent::testing::StrangerServer;
  if (!StrangerServer::Available()) GTEST_SKIP() << "needs root and setpriv to start a run as another user";
  ScratchFolder root;
  // The other user must reach the program.
  ::chmod(root.path().c_str(), 0755);
  BundledProcess ours(root, "QhUserTest.app");
  const std::string program = root / "QhUserTest.app/Contents/MacOS/sleep";
  for (const std::string& folder :
       {root / "QhUserTest.app", root / "QhUserTest.app/Contents", root / "QhUserTest.app/Contents/MacOS"}) {
    ::chmod(folder.c_str(), 0755);
  }
  // The other user's shell starts the program in the background and leaves:
  // like any other run, it is no descendant of this process.
  const std::string folder = StrangerServer::MakeFolder();
  const pid_t shell =
      StrangerServer::Spawn({"/bin/sh", "-c", "'" + program + "' 30 >/dev/null 2>&1 & echo $! >'" + folder + "/pid'"});
  ASSERT_GT(shell, 0);
  ::waitpid(shell, nullptr, 0);
  pid_t theirs = -1;
  std::ifstream(folder + "/pid") >> theirs;
  fs::remove_all(folder);
  ASSERT_GT(theirs, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGKILL); }
  } stop{theirs};
  AwaitExec(ours.Pid());
  AwaitExec(theirs);
  const auto info = platform::launch::GetProcessInfo(theirs);
  ASSERT_TRUE(info && info->uid == StrangerServer::kUid);
  EXPECT_EQ(CountFromANewerRun("QhUserTest.app"), 1);
}

TEST(EnvironmentChecks, AgentOfThisUserOnly) {
  EXPECT_TRUE(IsAgentOfThisUser("1000", "1000"));
  EXPECT_FALSE(IsAgentOfThisUser("1001", "1000"));
  EXPECT_FALSE(IsAgentOfThisUser("", "1000"));
  EXPECT_FALSE(IsAgentOfThisUser("1000 ", "1000"));
}

TEST(EnvironmentChecks, RestartIntoTheInstalledSetupOnlyWhenItHelps) {
  struct Case {
    bool succeeded;
    int32_t installed;
    bool startedForIt;
    bool restart;
  };
  const Case cases[] = {
      {true, 2917, false, true},  {false, 2917, false, false},  // a failed or cancelled update
      {true, 2916, false, false},                               // not newer than this copy
      {true, 2000, false, false}, {true, 2917, true, false},    // this copy was started for that already
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRunInstalledSetup(c.succeeded, c.installed, 2916, c.startedForIt), c.restart)
        << c.succeeded << " " << c.installed << " " << c.startedForIt;
  }
}

TEST(EnvironmentChecks, WhatTheOwnerCanRepairIsRepaired) {
  ScratchFolder root;
  fs::create_directories(root / "ok");
  ::chmod(root.Write("ok/f", "").c_str(), 0);
  EXPECT_TRUE(RepairPermissions(root / "ok", -1));
  EXPECT_EQ(fs::status(root / "ok/f").permissions() & fs::perms::owner_all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(RepairPermissions(root / "missing", -1));
}

}  // namespace
}  // namespace Bootstrapper
