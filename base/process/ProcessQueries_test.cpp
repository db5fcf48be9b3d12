#include "base/process/ProcessQueries.h"

#include "platform/launch/ChildWatch.h"
#include "platform/launch/Spawn.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace Corvanta::Process {
namespace {

namespace fs = std::filesystem;

TEST(ProcessQueriesTest, ThisProcess) {
  EXPECT_EQ(GetProcessId(), getpid());
  EXPECT_TRUE(Exists(getpid()));
  EXPECT_FALSE(Exists(-1));
  char name[8];
  ASSERT_TRUE(GetName(getpid(), name, sizeof name));
  EXPECT_EQ(std::string(name), std::string("base_tests").substr(0, 7));
  Time started = GetStartTime(getpid());
  EXPECT_LE(started.Ns(), Time::Now().Ns());
  EXPECT_GT(started.Ns(), Time::Now().Ns() - int64_t(3600) * Time::kNsPerSecond);
  EXPECT_EQ(GetStartTime(-1).Ns(), 0);
  ArgumentList args;
  ASSERT_TRUE(GetCommandLine(&args));
  ASSERT_FALSE(args.arguments.empty());
  EXPECT_NE(std::string(args.arguments[0]).find("base_tests"), std::string::npos);
}

TEST(ProcessQueriesTest, ArgumentFileName) {
  std::string p = GetArgumentFilePath(0x0000000100000002ull);
  EXPECT_EQ(fs::path(p).filename(), "com.corvanta.core.arguments-0000000100000002.plist");
}

// A running copy of sleep inside a bundle folder, so that it shows up as a
// running application of that bundle.
class RunningBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qh-running-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Unique per run, and a name no other program's name is a prefix of (a
    // running "sleep" would match a bundle called "Sleeper…").
    name_ = "Qhzq" + std::to_string(getpid()) + "Napper";
    bundle_ = root_ + "/" + name_ + ".app";
    fs::create_directories(bundle_ + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle_ + "/Contents/MacOS/Napper");
    platform::launch::SpawnRequest r;
    r.executable = bundle_ + "/Contents/MacOS/Napper";
    r.arguments = {"30"};
    ASSERT_EQ(platform::launch::Spawn(r, &child_), 0);
    // The exec may not have happened yet when Spawn returns in the parent's view
    // of /proc; wait until the executable shows.
    for (int i = 0; i < 200 && !IsApplicationRunning(bundle_.c_str(), false); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    platform::launch::ChildWatch watch(child_.pid);
    watch.Terminate();
    watch.Wait(5000);
    fs::remove_all(root_);
  }
  std::string root_, name_, bundle_;
  platform::launch::SpawnedChild child_;
};

TEST_F(RunningBundleTest, FoundByPathByNameAndByEnumeration) {
  EXPECT_TRUE(IsApplicationRunning(bundle_.c_str(), false));
  EXPECT_TRUE(IsApplicationRunning((bundle_ + "/Contents/MacOS/Napper").c_str(), false));
  EXPECT_FALSE(IsApplicationRunning((bundle_ + "x").c_str(), false));
  std::string lower = name_;
  lower[0] = 'q';
  EXPECT_TRUE(IsApplicationRunning(lower.c_str(), true));
  EXPECT_FALSE(IsApplicationRunning((name_ + "s.app").c_str(), true));

  struct Seen {
    std::vector<std::pair<std::string, int32_t>> hits;
  } seen;
  auto record = [](const char* path, int32_t pid, void* user) {
    static_cast<Seen*>(user)->hits.emplace_back(path, pid);
  };
  std::string upper = name_ + ".APP";
  EXPECT_TRUE(ForEachRunningApplication(upper.c_str(), record, &seen));
  ASSERT_EQ(seen.hits.size(), 1u);
  EXPECT_EQ(seen.hits[0].first, bundle_);
  EXPECT_EQ(seen.hits[0].second, child_.pid);
  seen.hits.clear();
  EXPECT_TRUE(ForEachRunningApplication("NoSuchBundle.app", record, &seen));
  EXPECT_TRUE(seen.hits.empty());
  EXPECT_FALSE(ForEachRunningApplication(nullptr, record, &seen));
}

}  // namespace
}  // namespace Corvanta::Process
