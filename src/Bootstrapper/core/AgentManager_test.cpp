/*
 * Plays the Agent against AgentManager and checks how its blocking calls end. In the first fixture
 * a call runs on a thread of its own, the test waits until the fake manager has recorded the
 * request, then sends events through the listener methods and reads the result with Outcome. That
 * wait matters: the operations reset their record before the request, so an event sent earlier
 * would be lost. A second fixture uses the real Agent client and a scripted Agent for
 * registrations that never end. The third starts a signed program directly and reads back the
 * arguments it received.
 */
#include "src/Bootstrapper/core/AgentManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"
#include "base/process/CodeSignature.h"
#include "peers/pki/TestAuthority.h"
#include "src/Agent/AgentManagerImpl.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/InstallerCommandLine.h"
#include "src/Bootstrapper/core/Locator.h"
#include "src/Bootstrapper/core/testsupport/FakeAgentManager.h"
#include "src/Bootstrapper/core/testsupport/SignedLaunch.h"
#include "src/BootstrapperGui/testsupport/ControllerFixture.h"

namespace Bootstrapper {
namespace {

using Agent::AgentErrorData;
using testing::FakeAgentManager;

class BridgeTest : public testing::GuiControllerTest {
 protected:
  // The bridge is started here, so "Start" is the first recorded call in each test and
  // AwaitCalls(2) means that the first request has arrived.
  void SetUp() override {
    GuiControllerTest::SetUp();
    Make();
    GetInstallerOptions() = InstallerOptions{};
    GetInstallerOptions().qhavdir = scratch_.path();
    // The registration test expects this with "/patch" appended.
    GetInstallerOptions().patchurl = "http://127.0.0.1:9";
    locator_ = std::make_shared<Locator>();
    bridge_ = std::make_unique<AgentManager>(locator_, [this](int32_t transport, const std::string& session) {
      factoryCalls_.push_back(std::to_string(transport) + " " + session);
      auto fake = std::make_unique<FakeAgentManager>();
      // The bridge owns the fake; this raw pointer is valid only as long as bridge_ lives.
      fake_ = fake.get();
      return fake;
    });
    bridge_->Start(2, "s-1");
    qhav::log::Enable();
    // Added after Start, so log lines of the start are not captured. The entries are shared with
    // the sink and can be read from the test.
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured_));
  }
  void TearDown() override {
    qhav::log::Shutdown();
    // The bridge goes while the window's controller of the base fixture still exists. The options
    // are global and are put back for the next test.
    bridge_.reset();
    GetInstallerOptions() = InstallerOptions{};
    GuiControllerTest::TearDown();
  }
  // The worker's call, on a thread of its own, while the test plays the Agent.
  template <typename F>
  std::future<void> Worker(F work) {
    // std::launch::async forces a real thread. The future's destructor waits for it, so a test
    // that stops at a failed ASSERT does not leave a worker running into TearDown.
    return std::async(std::launch::async, std::move(work));
  }
  // Every event goes to the listeners as the Agent client would send it.
  Agent::AgentListener& Agent() { return *bridge_; }
  static Corvanta::Lock::RefPtr<Agent::InstallProgressInfo> Progress(double value) {
    Corvanta::Lock::RefPtr<Agent::InstallProgressInfo> info(new Agent::InstallProgressInfo());
    info->progress = value;
    return info;
  }
  // Counts entries that contain the text, not occurrences: an entry that holds it twice adds 1.
  int CountLogged(const std::string& text) {
    int count = 0;
    for (const auto& entry : captured_->Entries()) count += entry.text.find(text) != std::string::npos;
    return count;
  }
  // Waits, within a bound, until the text was logged count times.
  bool AwaitLogged(const std::string& text, int count = 1) {
    // Up to 1000 steps of 10 ms, so about ten seconds before it gives up.
    for (int i = 0; i < 1000; ++i) {
      if (CountLogged(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exception the worker's call ended with; "none" when it returned.
  static std::string Outcome(std::future<void>& work) {
    try {
      work.get();
      return "none";
    } catch (const AgentException& error) {
      return "agent " + std::to_string(error.agentCode);
    } catch (const BootstrapperException& error) {
      return "setup " + std::to_string(error.code);
    }
  }

  Corvanta::File::testing::ScratchFolder scratch_;
  std::shared_ptr<Locator> locator_;
  std::unique_ptr<AgentManager> bridge_;
  FakeAgentManager* fake_ = nullptr;
  std::vector<std::string> factoryCalls_;
  std::shared_ptr<qhav::log::testing::Captured> captured_ = std::make_shared<qhav::log::testing::Captured>();
};

TEST_F(BridgeTest, StartMakesTheManagerOnceAndTakesTheAgentsSession) {
  // The second transport and session never reach the factory, but the manager's Start runs again.
  // The expected session and user id come from the fake, not from the arguments passed here.
  bridge_->Start(3, "s-2");
  EXPECT_EQ(factoryCalls_, (std::vector<std::string>{"2 s-1"}));
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Start", "Start"}));
  EXPECT_EQ(bridge_->GetAgentSession(), "session-1");
  EXPECT_EQ(bridge_->GetAgentUserId(), "1000");
}

TEST_F(BridgeTest, ErrorsReachTheRecordsOfTheirTarget) {
  struct Case {
    std::string target;
    int32_t agentCode;
    int32_t clientCode;
  };
  // The code each record should hold after an error 7 for the target: "agent" reaches both, the
  // uids match in any case, and other targets reach neither.
  const Case cases[] = {
      {"agent", 7, 7},      {"Corvanta_Update_Agent", 7, 0}, {"QuillHaven", 0, 7}, {"other_game", 0, 0},
      {"__system__", 0, 0},
  };
  for (const Case& c : cases) {
    // Codes stay in a record until a reset, so without this a case would see the code of the one
    // before.
    bridge_->ClientRecord().Reset();
    bridge_->AgentRecord().Reset();
    Agent().OnError(AgentErrorData{c.target, 7, {{"filename", "/x"}}, "m", true});
    EXPECT_EQ(bridge_->AgentRecord().code, c.agentCode) << c.target;
    EXPECT_EQ(bridge_->ClientRecord().code, c.clientCode) << c.target;
  }
  // The last case reached no record, so the details sent with it must not show up as parameters.
  // The other_game error is still logged, as logging happens before the target is looked at.
  EXPECT_EQ(bridge_->ClientRecord().GetParameters().size(), 0u);
  EXPECT_EQ(CountLogged("Error reported by agent: target=other_game code=7 message=m"), 1);
}

// A line feed in the Agent's text would start a log line that reads as the
// program's own.
TEST_F(BridgeTest, TheAgentsTextIsLoggedOnOneLine) {
  Agent().OnError(AgentErrorData{"other\ngame", 7, {}, "m\n2031-01-01 ERROR forged", true});
  // The line feed appears as a backslash and an n; the next check makes sure that no entry holds a
  // real one.
  EXPECT_EQ(CountLogged("target=other\\ngame code=7 message=m\\n2031-01-01 ERROR forged"), 1);
  EXPECT_EQ(CountLogged("\n"), 0);
}

TEST_F(BridgeTest, AgentUpdateTracksProgressUntilComplete) {
  auto work = Worker([this] { bridge_->UpdateAgent(*controller_); });
  ASSERT_TRUE(fake_->AwaitCalls(2));
  Agent().OnInstallProgress("corvanta_update_agent", Progress(0.5));
  Agent().OnInstallProgress("quillhaven", Progress(0.9));  // the client's, not tracked here
  // Only this ends the wait; the progress before it just moves the bar. SetBetaOptIn comes last in
  // the calls because it is sent after tracking has returned.
  Agent().OnUpdateCompleted("corvanta_update_agent", false);
  EXPECT_EQ(Outcome(work), "none");
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"Start", "UpdateAgent", "SetBetaOptIn 1"}));
}

TEST_F(BridgeTest, AnErrorOfTheAgentEndsTheWaitWithItsCode) {
  auto work = Worker([this] { bridge_->UpdateAgent(*controller_); });
  ASSERT_TRUE(fake_->AwaitCalls(2));
  // 2 is not an impediment, so the wait throws it at once and does not wait it out.
  Agent().OnError(AgentErrorData{"agent", 2, {{"filename", "/Agent.app"}}, "", true});
  EXPECT_EQ(Outcome(work), "agent 2");
}

TEST_F(BridgeTest, AnAgentThatStopsReportingIsAnError) {
  // The values fill the first three limits in order: Agent stall, client stall and launch. The
  // status and registration limits keep their defaults.
  bridge_->SetLimits({300, 300, 300});
  auto work = Worker([this] { bridge_->UpdateAgent(*controller_); });
  EXPECT_EQ(Outcome(work), "setup 92");
  work = Worker([this] { bridge_->UpdateClient(*controller_); });
  // The third call is UpdateGame, after Start and UpdateAgent; the stalled Agent update threw
  // before it could send SetBetaOptIn.
  ASSERT_TRUE(fake_->AwaitCalls(3));
  // Signals without movement do not keep the wait alive.
  for (int i = 0; i < 5; ++i) Agent().OnGameChanged("quillhaven", {});
  EXPECT_EQ(Outcome(work), "setup 100");
}

// Takes 805 through two full rounds. Each round must log one receipt and one resolution, whatever
// repeats, foreign clearings or progress come in between.
TEST_F(BridgeTest, ImpedimentsAreWaitedOutAndLoggedOnce) {
  auto work = Worker([this] { bridge_->UpdateClient(*controller_); });
  ASSERT_TRUE(fake_->AwaitCalls(2));
  const std::string received = "Impediment received, but not handled: CRVQHTAGT00000325";
  Agent().OnError(AgentErrorData{"quillhaven", 805, {}, "", true});
  // The worker sees only the code that the record holds when it wakes. Clearing 805 before it was
  // logged could let the impediment pass unnoticed, so the test waits here.
  ASSERT_TRUE(AwaitLogged(received));
  // The same code again must add no line, which the count of 2 at the end proves.
  for (int i = 0; i < 3; ++i) Agent().OnError(AgentErrorData{"quillhaven", 805, {}, "", true});
  Agent().OnErrorCleared("quillhaven", 804);  // not the recorded code: stays
  Agent().OnInstallProgress("quillhaven", Progress(0.2));
  Agent().OnErrorCleared("quillhaven", 805);
  ASSERT_TRUE(AwaitLogged("Agent update impedimente resolved in "));
  Agent().OnError(AgentErrorData{"quillhaven", 805, {}, "", true});
  for (int i = 0; i < 500 && CountLogged(received) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Agent().OnErrorCleared("quillhaven", 805);
  // Has to be seen before the completion is sent: that ends the loop, and the impediment is kept
  // for the whole process, so an open one would carry over into later tests.
  ASSERT_TRUE(AwaitLogged("Agent update impedimente resolved in ", 2));
  Agent().OnUpdateCompleted("quillhaven", false);
  EXPECT_EQ(Outcome(work), "none");
  EXPECT_EQ(CountLogged(received), 2);
  EXPECT_EQ(CountLogged("Agent update impedimente resolved in "), 2);
  EXPECT_EQ(fake_->Calls()[1], "UpdateGame quillhaven cancel");
}

TEST_F(BridgeTest, AClearedCodeOtherThanTheRecordedOneLeavesTheError) {
  // Without a worker the callbacks run on the test's own thread, so the record can be checked
  // right after each one.
  Agent().OnError(AgentErrorData{"quillhaven", 2100, {}, "", true});
  Agent().OnErrorCleared("quillhaven", 805);
  EXPECT_EQ(bridge_->ClientRecord().code, 2100);
  Agent().OnErrorCleared("quillhaven", 2100);
  EXPECT_EQ(bridge_->ClientRecord().code, 0);
}

TEST_F(BridgeTest, OperationReportsThatMarkTheClientDone) {
  struct Case {
    std::string uid;
    Agent::AgentOpType type;
    Agent::OperationStatus status;
    bool done;
  };
  // Only a running session and an ended registration set done. The undetermined uid counts as the
  // client's, another uid does not.
  const Case cases[] = {
      {"quillhaven", Agent::OP_GAME_SESSION, Agent::OPERATION_RUNNING, true},
      {"quillhaven", Agent::OP_GAME_SESSION, Agent::OPERATION_ENDED, false},
      {"quillhaven", Agent::OP_REGISTER, Agent::OPERATION_ENDED, true},
      {"qha_undetermined_", Agent::OP_REGISTER, Agent::OPERATION_ENDED, true},
      {"other", Agent::OP_REGISTER, Agent::OPERATION_ENDED, false},
      {"quillhaven", Agent::OP_INSTALL, Agent::OPERATION_RUNNING, false},
  };
  for (const Case& c : cases) {
    bridge_->ClientRecord().Reset();
    Agent().OnOperationStatus(c.uid, c.type, c.status);
    EXPECT_EQ(bridge_->ClientRecord().done.load(), c.done) << c.uid << " " << c.type << " " << c.status;
  }
}

TEST_F(BridgeTest, ClientInstallWithAPresetFolderThenASecondOneFails) {
  auto work = Worker([this] {
    bridge_->InstallClient(*controller_, "http://127.0.0.1:9/patch", "App", "deDE", "eu", true, "/Platform/Quillhaven",
                           "");
  });
  ASSERT_TRUE(fake_->AwaitCalls(3));  // Start, Install, the preset answers
  ASSERT_NE(fake_->installed, nullptr);
  EXPECT_EQ(fake_->installed->GetDataset(), "deDE");
  EXPECT_EQ(fake_->installed->GetExtra(), "eu");
  // Ends the first wait of InstallClient. The completion below may arrive before tracking begins;
  // it stays in the record and still ends the call.
  fake_->installed->OnInstallStarted();
  Agent().OnInstallProgress("quillhaven", Progress(0.5));
  Agent().OnUpdateCompleted("quillhaven", true);
  EXPECT_EQ(Outcome(work), "none");
  ASSERT_FALSE(fake_->Sent().empty());
  // The preset folder must have answered the form completely, with the locale as its only
  // language.
  EXPECT_TRUE(fake_->Sent().front().finalized);
  EXPECT_EQ(fake_->Sent().front().languages, (std::vector<std::string>{"deDE"}));

  const size_t calls = fake_->Calls().size();
  // The first install has finished, but its context lives as long as the bridge. The call is
  // refused with 2600 before it reaches the manager, so the number of recorded calls stays the
  // same.
  work = Worker([this] { bridge_->InstallClient(*controller_, "", "App", "deDE", "eu", true, "", ""); });
  EXPECT_EQ(Outcome(work), "agent 2600");
  EXPECT_EQ(fake_->Calls().size(), calls);
}

// No folder is given, so nothing answers the form and only two calls are expected.
TEST_F(BridgeTest, AnInstallFormDuringTeardownReachesNoDestroyedContext) {
  auto work = Worker([this] { bridge_->InstallClient(*controller_, "", "App", "enUS", "us", false, "", ""); });
  ASSERT_TRUE(fake_->AwaitCalls(2));  // Start, Install
  ASSERT_NE(fake_->installed, nullptr);
  fake_->installed->OnInstallStarted();
  Agent().OnUpdateCompleted("quillhaven", true);
  EXPECT_EQ(Outcome(work), "none");
  ASSERT_TRUE(bridge_->HasInstallContext());

  // The fake tries to deliver this form while it is torn down. The flag is shared because it is
  // read after the fake is gone.
  fake_->formAtTeardown = new Agent::InstallForm();
  auto delivered = std::make_shared<bool>(false);
  fake_->formDeliveredAtTeardown = delivered;
  bridge_.reset();
  // The fake was destroyed together with the bridge.
  fake_ = nullptr;
  EXPECT_FALSE(*delivered) << "the context was still registered while the manager stopped";
}

TEST_F(BridgeTest, AnInstallThatNeverStartsIsAnError) {
  bridge_->SetLimits({300, 300, 300});
  // Nobody reports the start of the install, so the first wait runs into the client stall limit of
  // 300 ms, which InstallClient also passes to its context.
  auto work = Worker([this] { bridge_->InstallClient(*controller_, "", "App", "enUS", "us", false, "", ""); });
  EXPECT_EQ(Outcome(work), "setup 100");
}

TEST_F(BridgeTest, LaunchThroughTheAgent) {
  struct Case {
    int32_t code;  // -1: the Agent reports the session running
    std::string outcome;
  };
  // 2410 has an error of its own although it lies between 2100 and 3003; 2100 and 3003 are the
  // ends of that range. 5 is in no known group and fails as a launch that never ran.
  const Case cases[] = {{-1, "none"},       {2410, "setup 94"}, {2, "setup 93"},
                        {2100, "setup 93"}, {3003, "setup 93"}, {5, "setup 93"}};
  for (const Case& c : cases) {
    // The calls add up over the cases, so each one waits for one more than it found.
    const size_t calls = fake_->Calls().size();
    auto work = Worker([this] { bridge_->LaunchDesktopApp(*controller_, {"--game=quillhaven"}); });
    ASSERT_TRUE(fake_->AwaitCalls(calls + 1));
    if (c.code < 0) {
      Agent().OnOperationStatus("quillhaven", Agent::OP_GAME_SESSION, Agent::OPERATION_RUNNING);
    } else {
      Agent().OnError(AgentErrorData{"quillhaven", c.code, {}, "", true});
    }
    EXPECT_EQ(Outcome(work), c.outcome) << c.code;
  }
  EXPECT_EQ(fake_->Calls().back(), "LaunchGame quillhaven --game=quillhaven");

  // The metadata goes to the Agent whole and to the log hidden.
  const size_t calls = fake_->Calls().size();
  auto withMetadata = Worker([this] {
    bridge_->LaunchDesktopApp(*controller_, {"--session=9", "Client.ExternalMetadata=secret"});
  });
  ASSERT_TRUE(fake_->AwaitCalls(calls + 1));
  Agent().OnOperationStatus("quillhaven", Agent::OP_GAME_SESSION, Agent::OPERATION_RUNNING);
  EXPECT_EQ(Outcome(withMetadata), "none");
  EXPECT_EQ(fake_->Calls().back(), "LaunchGame quillhaven --session=9 Client.ExternalMetadata=secret");
  EXPECT_EQ(CountLogged("Launching Aurelle: arguments={[0]=--session=<redacted>, "
                        "[1]=Client.ExternalMetadata=<redacted>}"),
            1);
  // Searches the entire captured log, not just the line checked above.
  EXPECT_EQ(CountLogged("secret"), 0);

  // The third value is the launch limit; with no event at all the wait must end by itself.
  bridge_->SetLimits({300, 300, 300});
  auto silent = Worker([this] { bridge_->LaunchDesktopApp(*controller_, {}); });
  EXPECT_EQ(Outcome(silent), "setup 93");
}

TEST_F(BridgeTest, AQuitEndsTheWaitForTheLaunchAtOnce) {
  // With limits of a minute, a return within the five seconds below can only come from the quit.
  bridge_->SetLimits({60 * 1000, 60 * 1000, 60 * 1000});
  const size_t calls = fake_->Calls().size();
  auto work = Worker([this] { bridge_->LaunchDesktopApp(*controller_, {"--game=quillhaven"}); });
  ASSERT_TRUE(fake_->AwaitCalls(calls + 1));
  controller_->RequestQuit();
  // Bounded well below the launch limit: the wait looks at quit between its steps.
  ASSERT_EQ(work.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A quit is no error: the call returns normally.
  EXPECT_EQ(Outcome(work), "none");
}

TEST_F(BridgeTest, LaunchWithoutTheClientsStatusGoesThroughTheAgent) {
  InstallerCommandLine setup;
  setup.Parse({"--foo"});
  auto work = Worker([this, &setup] { bridge_->LaunchClient(*controller_, false, setup); });
  // With no status to name a binary, the direct launch is declined and the request reaches the
  // Agent as the second call.
  ASSERT_TRUE(fake_->AwaitCalls(2));
  Agent().OnOperationStatus("quillhaven", Agent::OP_GAME_SESSION, Agent::OPERATION_RUNNING);
  EXPECT_EQ(Outcome(work), "none");
  const std::string launch = fake_->Calls().back();
  // rfind with position 0 matches only at the beginning, so this is a prefix test; the game path
  // that follows is left open.
  EXPECT_EQ(launch.rfind("LaunchGame quillhaven --game=quillhaven --gamepath=", 0), 0u) << launch;
  EXPECT_NE(launch.find(" --foo"), std::string::npos);
}

TEST_F(BridgeTest, RegisteringFromThePatchUrlEndsWhenDone) {
  auto work = Worker([this] { bridge_->RegisterClientFromPatchUrl(*controller_, "App"); });
  ASSERT_TRUE(fake_->AwaitCalls(2));
  // 1008 turns the waiting notice on and does not end the wait; the ended registration does.
  Agent().OnStatus("quillhaven", 1008);
  Agent().OnOperationStatus("quillhaven", Agent::OP_REGISTER, Agent::OPERATION_ENDED);
  EXPECT_EQ(Outcome(work), "none");
  EXPECT_EQ(fake_->Calls()[1], "RegisterFromPatchUrl App http://127.0.0.1:9/patch quillhaven");

  work = Worker([this] { bridge_->RegisterClient(*controller_, "/Games/Quillhaven"); });
  ASSERT_TRUE(fake_->AwaitCalls(3));
  Agent().OnError(AgentErrorData{"quillhaven", 2300, {}, "", true});
  // An error during registration ends the wait without an exception, so the outcome is the same as
  // for success and only the record tells them apart.
  EXPECT_EQ(Outcome(work), "none");
  EXPECT_NE(fake_->Calls()[2].find("\"install_dir\""), std::string::npos);
  EXPECT_NE(fake_->Calls()[2].find("/Games/Quillhaven"), std::string::npos);
}

// The bridge over the real Agent client and the loopback Agent, which takes
// the registration and then never finishes it.
class BridgeWithAgentTest : public testing::GuiControllerTest {
 protected:
  void SetUp() override {
    GuiControllerTest::SetUp();
    Make();
    // After the window's settings, which choose the code-signing anchors.
    install_ = std::make_unique<Agent::testing::AgentInstall>();
    GetInstallerOptions() = InstallerOptions{};
    GetInstallerOptions().qhavdir = install_->Root();
    GetInstallerOptions().patchurl = "http://127.0.0.1:9";
    qhav::log::Enable();
    qhav::log::AddSink(new qhav::log::testing::CaptureSink(captured_));
  }
  void TearDown() override {
    // The client is taken down before the installation it talks to.
    bridge_.reset();
    install_.reset();
    qhav::log::Shutdown();
    GetInstallerOptions() = InstallerOptions{};
    GuiControllerTest::TearDown();
  }
  void StartAgent(const std::string& script) {
    // Takes four characters off the bundle's path, so that "X.app" gives "X.script". The answers
    // are written before the Agent starts.
    std::ofstream(install_->Bundle().substr(0, install_->Bundle().size() - 4) + ".script") << script;
    agent_ = install_->Start();
    ASSERT_GT(agent_, 0);
    bridge_ = std::make_unique<AgentManager>(
        std::make_shared<Locator>(), [this](int32_t transport, const std::string& session) {
          return std::make_unique<Agent::AgentManagerImpl>(Corvanta::Lock::RefPtr<Agent::AgentServer>(
              new Agent::AgentServer(install_->OwnPath(), "enUS", "default", transport, session)));
        });
    AgentManager::Limits limits;
    // Only this limit is shortened, so a registration that hangs ends in 1.5 seconds while the
    // others keep their defaults.
    limits.registerStallMs = 1500;
    bridge_->SetLimits(limits);
    bridge_->Start(Agent::TRANSPORT_HTTP_FIRST, "");
  }
  // Used as the failure message, to show what was logged in the case that failed.
  std::string Dump() {
    std::string all;
    for (const auto& entry : captured_->Entries()) all += entry.text + "\n";
    return all;
  }
  bool Logged(const std::string& text) {
    for (const auto& entry : captured_->Entries()) {
      if (entry.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<Agent::testing::AgentInstall> install_;
  pid_t agent_ = -1;
  std::unique_ptr<AgentManager> bridge_;
  std::shared_ptr<qhav::log::testing::Captured> captured_ = std::make_shared<qhav::log::testing::Captured>();
};

TEST_F(BridgeWithAgentTest, ARegistrationThatNeverEndsIsAnError) {
  struct Case {
    const char* name;
    std::string progress;  // what the Agent answers to every poll of the registration
    bool fromPatchUrl;
  };
  // In the third case the status moves once, to 1008, and then stays. Repeating it must not extend
  // the wait, so it ends like the cases without news.
  const Case cases[] = {
      {"no news, from the patch URL", "{}", true},
      {"no news, from a folder", "{}", false},
      {"blocked by another update for ever", "{\"status\": 1008}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first line accepts the registration and names the address to poll; the second gives the
    // same answer to each poll.
    StartAgent("POST /register 200 {\"response_uri\": \"/register/j\"}\nGET /register/j 200 " + c.progress + "\n");
    int32_t code = 0;
    try {
      if (c.fromPatchUrl) {
        bridge_->RegisterClientFromPatchUrl(*controller_, "App");
      } else {
        bridge_->RegisterClient(*controller_, install_->Root() + "/Quillhaven");
      }
    } catch (const BootstrapperException& error) {
      code = error.code;
    }
    EXPECT_EQ(code, 92) << Dump();
    EXPECT_TRUE(Logged("The agent did not finish registering the client in 1500 ms"));
    EXPECT_NE(install_->Requests().find("POST /register"), std::string::npos);
    // Each case starts its own Agent and bridge, so both are taken down here, the bridge first.
    bridge_.reset();
    install_->Stop(agent_);
    // The log must be empty for the next case, or Logged would find this case's line. The lock is
    // the captured log's own, as other threads may write to it.
    std::lock_guard<std::mutex> hold(captured_->mutex);
    captured_->entries.clear();
  }
}

// The installed client: a signed bundle whose program writes its arguments into "out".
class DirectLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the signature check accept signers of this test authority; TearDown puts the settings
    // back.
    ca_ = testing::TrustedAuthority(scratch_.path());
    const std::string bundle = scratch_ / "Quillhaven.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    const std::string program = bundle + "/Contents/MacOS/Q";
    // Writes to out.tmp and then renames it, so a reader that finds "out" finds it complete.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << scratch_.path() << "/out.tmp'\nmv '"
                           << scratch_.path() << "/out.tmp' '" << scratch_.path() << "/out'\n";
    ::chmod(program.c_str(), 0755);
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>Q</string></dict></plist>";
    // Signing comes after the program and Info.plist are written, since a later change breaks the
    // signature.
    ASSERT_TRUE(peers::SignBundle(bundle, ca_->IssueSigner("signer", "Corvanta Entertainment, Inc.")));
    status_.installed = true;
    status_.statusKnown = true;
    status_.install_dir = scratch_.path();
    // The relative path has no leading slash, so LaunchProgram has to add the separator. The first
    // argument is one that the test also passes itself.
    status_.binaries["game"] = Agent::LaunchRecord{"Quillhaven.app", "", {"--installlocale=frFR", "--fromagent"}};
  }
  void TearDown() override { Corvanta::System::SetCodeSignatureSettings(Corvanta::System::CodeSignatureSettings{}); }
  std::string Recorded() { return testing::RecordedArguments(scratch_.path()); }

  Corvanta::File::testing::ScratchFolder scratch_;
  std::unique_ptr<peers::TestAuthority> ca_;
  Agent::ServerData status_;
};

TEST_F(DirectLaunchTest, TheBinarysArgumentsFollowWithoutRepeats) {
  ASSERT_TRUE(LaunchProgram(&status_, {"--installlocale=frFR", "--game=quillhaven"}));
  // "--installlocale=frFR" is in both lists and appears once, in the caller's place; "--fromagent"
  // is only in the binary's list and comes last.
  EXPECT_EQ(Recorded(), "--installlocale=frFR\n--game=quillhaven\n--fromagent\n");
}

TEST_F(DirectLaunchTest, NoBinaryNoStatusOrABadSignatureDeclines) {
  EXPECT_FALSE(LaunchProgram(nullptr, {}));
  Agent::ServerData notInstalled;
  // The status is known but the client is not installed, so no binary is looked up.
  notInstalled.statusKnown = true;
  EXPECT_FALSE(LaunchProgram(&notInstalled, {}));
  // The added line is a shell comment: the script would still run as before, and only the
  // signature no longer fits.
  std::ofstream(scratch_ / "Quillhaven.app/Contents/MacOS/Q", std::ios::app) << "# changed\n";
  EXPECT_FALSE(LaunchProgram(&status_, {}));
  // access returns nonzero when the file is missing, which shows that none of the three calls
  // started the program.
  EXPECT_NE(::access((scratch_ / "out").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Bootstrapper
