// The loopback Agent among the users of the machine: what it tells and does
// for a client of another user, and which files beside it it believes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/lock/RefPtr.h"
#include "src/Agent/AgentServer.h"
#include "src/Agent/AsyncStatusCheck.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/StrangerServer.h"

namespace Agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentInstall;
using testing::StrangerServer;

constexpr const char kToken[] = "feedfacefeedfacefeedfacefeedface";

// The client runs as another user and the status check as this one, against the same Agent, so
// only the asker differs between the two halves.
TEST(AgentPeerUsers, TheTokenGoesOnlyToAClientOfTheAgentsUser) {
  if (!StrangerServer::Available()) GTEST_SKIP() << "running a client as another user takes root";
  AgentInstall install;
  ASSERT_GT(install.Start({std::string("--token=") + kToken}), 0);
  const std::string port = std::to_string(install.Port());
  const std::string told = StrangerServer::RunClient({"identity", port});
  // Without this check an empty or failed answer would pass the token check below, since it holds
  // no token either.
  EXPECT_NE(told.find("\"version\""), std::string::npos) << told;
  EXPECT_EQ(told.find(kToken), std::string::npos) << "another user was given the token: " << told;
  // The Agent's own user still learns it.
  auto check = AsyncStatusCheck::Create("quillhaven", install.OwnPath(), "enUS", "", "default");
  ASSERT_TRUE(check->QueryAgent(2000));
  EXPECT_STREQ(check->GetInfo().authorization, kToken);
}

TEST(AgentPeerUsers, AnInstallGoesOnlyWhereItsClientMayWrite) {
  if (!StrangerServer::Available()) GTEST_SKIP() << "running a client as another user takes root";
  AgentInstall install;
  ASSERT_GT(install.Start({std::string("--token=") + kToken}), 0);
  const std::string port = std::to_string(install.Port());
  const std::string own = StrangerServer::MakeFolder();
  // The install's root is this user's and private to it.
  const std::string foreign = install.Root() + "/private/game";
  // Only the parent is made here. The game folder stays missing, so its existence afterwards tells
  // whether the Agent created it, and mode 0700 keeps a client of another user from even entering
  // the parent.
  fs::create_directories(install.Root() + "/private");
  ::chmod((install.Root() + "/private").c_str(), 0700);

  // Sent back with the form, refused as a folder that cannot be used.
  EXPECT_EQ(StrangerServer::RunClient({"install", port, kToken, foreign}), "201 800\n");
  EXPECT_FALSE(fs::exists(foreign)) << "the Agent made a folder its client may not write";
  // Same port and token as above, so the refusal there hangs on the folder alone.
  EXPECT_EQ(StrangerServer::RunClient({"install", port, kToken, own + "/game"}), "200\n");
  EXPECT_TRUE(fs::exists(own + "/game"));
  fs::remove_all(own);
}

TEST(AgentPeerUsers, OptionsAndScriptsOthersCouldWriteAreIgnored) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this user
    bool believed;
  };
  // The first case is the control: it proves that the files do take effect when mode and owner are
  // right. Each later case changes just one of the two.
  const Case cases[] = {
      {"this user's, private", 0644, 0, true},
      {"writable by the group", 0664, 0, false},
      {"writable by all", 0666, 0, false},
      {"another user's", 0644, 4242, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) continue;  // giving a file away takes root
    AgentInstall install;
    // Drops the last four characters of the bundle's path: a path of 20 characters keeps its first
    // 16. Both files lie beside the bundle under that stem.
    const std::string stem = install.Bundle().substr(0, install.Bundle().size() - 4);
    install.SetOptions({"--version=6.6.6"});
    std::ofstream(stem + ".script") << "GET /x 500\n";
    // Mode and owner are set before Start, so the Agent finds the files in this state when it
    // launches.
    for (const std::string& file : {stem + ".options", stem + ".script"}) {
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      if (c.owner) {
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
      }
    }
    ASSERT_GT(install.Start({std::string("--token=") + kToken}), 0);
    auto check = AsyncStatusCheck::Create("quillhaven", install.OwnPath(), "enUS", "", "default");
    ASSERT_TRUE(check->QueryAgent(2000));
    EXPECT_STREQ(check->GetInfo().version, c.believed ? "6.6.6" : "1.0.0.0");
    Corvanta::Lock::RefPtr<AgentServer> server(
        new AgentServer(install.OwnPath(), "enUS", "default", TRANSPORT_HTTP, ""));
    AgentRequest request;
    server->PrepareRequest(request);
    request.method = "GET";
    request.path = "/x";
    AgentResponse response;
    // Send reports only whether a reply came, so 404 and 500 both count as delivered; the status
    // below tells them apart.
    EXPECT_EQ(server->Send(request, response), kSendDelivered);
    EXPECT_EQ(response.status, c.believed ? 500 : 404);
  }
}

}  // namespace
}  // namespace Agent
