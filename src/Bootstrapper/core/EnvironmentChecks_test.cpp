#include "src/Bootstrapper/core/EnvironmentChecks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/process/ProcessQueries.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;
using Corvanta::File::testing::ScratchFolder;

// A process whose executable sits inside the named bundle; stopped when the object goes.
class BundledProcess {
 public:
  BundledProcess(const ScratchFolder& root, const std::string& bundle) {
    const std::string folder = root / (bundle + "/Contents/MacOS");
    fs::create_directories(folder);
    const std::string program = folder + "/sleep";
    fs::copy_file("/bin/sleep", program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~BundledProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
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

TEST(CountOtherInstances, OnlyTheWholeBundleNameCounts) {
  ScratchFolder root;
  BundledProcess same(root, "QhTestSetup.app");
  BundledProcess longer(root, "QhTestSetup.app.app");
  BundledProcess shorter(root, "QhTest.app");
  for (pid_t pid : {same.Pid(), longer.Pid(), shorter.Pid()}) AwaitExec(pid);
  EXPECT_EQ(CountOtherInstances("QhTestSetup.app"), 1);
  EXPECT_EQ(CountOtherInstances("qhtestsetup.APP"), 1);
  EXPECT_EQ(CountOtherInstances("QhTestSetup"), 0);
  // "QhTestSetup.app" begins this name, yet is another program.
  EXPECT_EQ(CountOtherInstances("QhTestSetup.app.app"), 1);
  EXPECT_EQ(CountOtherInstances("QhNothing.app"), 0);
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
      {true, 2917, false, true},
      {false, 2917, false, false},  // a failed or cancelled update
      {true, 2916, false, false},   // not newer than this copy
      {true, 2000, false, false},
      {true, 2917, true, false},    // this copy was started for that already
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRunInstalledSetup(c.succeeded, c.installed, 2916, c.startedForIt), c.restart)
        << c.succeeded << " " << c.installed << " " << c.startedForIt;
  }
}

TEST(EnvironmentChecks, ElevationOnlyForWhatARepairCannotFix) {
  ScratchFolder root;
  fs::create_directories(root / "ok");
  // Repaired without rights: nothing to elevate for.
  ::chmod(root.Write("ok/f", "").c_str(), 0);
  EXPECT_FALSE(CheckPathPermissions(root / "ok", -1, false, false));
  EXPECT_FALSE(CheckPathPermissions(root / "missing", -1, false, false));
}

}  // namespace
}  // namespace Bootstrapper
