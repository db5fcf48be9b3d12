// The Agent starting the installed client: the loopback Agent launches the
// client stub's bundle with the arguments the client sent, after checking its
// signature.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "peers/client_stub/ClientStub.h"
#include "src/Agent/AgentManagerImpl.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/RecordingListener.h"

namespace Agent {
namespace {

namespace fs = std::filesystem;

enum class Stub { kSigned, kUnsigned, kAltered };

struct LaunchCase {
  const char* name;
  Stub stub;
};

class AgentLaunchTest : public ::testing::TestWithParam<LaunchCase> {
 protected:
  void TearDown() override {
    if (manager_) manager_->RemoveListener(&heard_);
    manager_.reset();
  }

  testing::AgentInstall install_;
  testing::RecordingListener heard_;
  std::unique_ptr<AgentManagerImpl> manager_;
};

TEST_P(AgentLaunchTest, TheAgentStartsOnlyASignedClientWithTheArgumentsAsSent) {
  const std::string folder = install_.Root() + "/games/g1";
  std::string bundle;
  if (GetParam().stub == Stub::kUnsigned) {
    // Laid out like the signed one, but without a signature.
    bundle = folder + "/Quillhaven.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(std::string(QH_BINARY_DIR) + "/peers/qh_client_stub", bundle + "/Contents/MacOS/Quillhaven");
  } else {
    bundle = peers::MakeClientStubBundle(folder, install_.Signer());
    if (GetParam().stub == Stub::kAltered)
      std::ofstream(bundle + "/Contents/MacOS/Quillhaven", std::ios::app) << "altered";
  }
  // The Agent knows the client as installed in that folder.
  std::ofstream(install_.Bundle().substr(0, install_.Bundle().size() - 4) + ".games") << "g1\t" << folder << "\n";
  ASSERT_GT(install_.Start(), 0);
  manager_ = testing::StartedManager(install_, &heard_);

  // Spaces, quotes, an empty argument and non-ASCII text arrive as sent.
  const std::vector<std::string> arguments = {
      "--gamepath=/games/My Game", "--setlanguage=deDE", "say \"hi\"", "", "--setregion=eu", "Ünïcödé"};
  manager_->LaunchGame("g1", arguments);
  peers::StubLaunch launch;
  if (GetParam().stub == Stub::kSigned) {
    ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 3/1")) << ::testing::PrintToString(heard_.Calls());
    ASSERT_TRUE(peers::WaitForStubLaunch(bundle, &launch));
    EXPECT_EQ(launch.arguments, arguments);
    EXPECT_GT(launch.pid, 0);
    EXPECT_TRUE(heard_.errors.empty());
  } else {
    ASSERT_TRUE(heard_.WaitFor("Error g1 2500")) << ::testing::PrintToString(heard_.Calls());
    EXPECT_FALSE(peers::TakeStubLaunch(bundle, &launch)) << "the refused stub ran";
    auto calls = heard_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OperationStatus g1 3/1"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentLaunchTest,
                         ::testing::Values(LaunchCase{"Signed", Stub::kSigned}, LaunchCase{"Unsigned", Stub::kUnsigned},
                                           LaunchCase{"Altered", Stub::kAltered}),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Agent
