/*
 * Runs an AgentManagerImpl against a scripted Agent process and checks what comes out at its
 * edges: listener calls, install context calls, log lines and the requests the Agent recorded. The
 * fixture starts the Agent, builds the manager and adds the listener, but leaves the manager
 * unstarted, so a test can first set the polling flag and then call Start. Jobs run on the
 * manager's policy thread, so a test waits for a listener call or a log line before it reads
 * recorded state. Tear-down takes the listener off before the manager goes, and the table of jobs
 * repeats this cycle for its cases.
 */
#include "src/Agent/AgentManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/log/qhav/Level.h"
#include "src/Agent/RegisterOperation.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/RecordingListener.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

using testing::AgentInstall;

// The setup program's side of an install: answers the Agent's form at once.
class AnsweringContext : public InstallContext {
 public:
  explicit AnsweringContext(AgentManagerImpl& manager) : manager_(manager) {}
  std::string GetUid() override { return "g1"; }
  std::string GetPatchUrl() override { return "https://cdn.test/patch"; }
  std::string GetProduct() override { return "g1product"; }
  std::string GetDataset() override { return "enUS"; }
  std::string GetExtra() override { return ""; }
  InstallType GetInstallType() override { return INSTALL_TORRENT; }
  void OnRegistered() override { Add("Registered"); }
  void OnInstallFormRequest(const Corvanta::Lock::RefPtr<InstallForm>& form) override {
    // Add gives mutex_ back before SubmitInstallForm is called below, so an answer that leads
    // straight to another callback cannot lock up on it.
    Add("FormRequest " + std::to_string(form->game_dir.required_space));
    ParsedData answers;
    json::Reader::Read(R"({"game_dir": "/games/g1", "eula": true})", answers.Object());
    // Every form gets this same answer, also one that comes back after it. The install test counts
    // on that: it expects two form requests before the start.
    manager_.SubmitInstallForm("g1", answers);
  }
  void OnInstallNotStarted() override { Add("NotStarted"); }
  void OnInstallStarted() override { Add("Started"); }

  // Hands out a copy made under the lock, so a test can compare or print it while callbacks still
  // append.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  AgentManagerImpl& manager_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// GoogleTest builds a new fixture object for each test, so requests, log lines and heard calls do
// not carry over from one test to the next. Within one test they pile up.
class AgentManagerTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_GT leaves the function with a plain return. The script is set
  // before the process starts.
  void Start(const std::string& script, const std::vector<std::string>& options = {}) {
    install_.Script(script);
    ASSERT_GT(install_.Start(options), 0);
    manager_ = std::make_unique<AgentManagerImpl>(Corvanta::Lock::RefPtr<AgentServer>(
        new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "")));
    // Added before the manager starts, so not even the first report is missed.
    manager_->AddListener(&heard_);
  }
  // Can run more than once: the reset leaves manager_ null, and the null check then skips the
  // removal. The job table calls it between cases, and tests that build a local manager leave
  // manager_ null throughout.
  void TearDown() override {
    if (manager_) manager_->RemoveListener(&heard_);
    manager_.reset();
  }
  // Drops the first word of each recorded line, which names the transport: "http POST /agent"
  // becomes "POST /agent". A line without a blank stays whole, since npos + 1 wraps to 0.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream lines(install_.Requests());
    std::string line;
    while (std::getline(lines, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  // A call that was not heard gets calls.size(), which is past every real index. In EXPECT_LT a
  // missing left call therefore fails, but a missing right one passes, so the right one has to be
  // waited for or checked separately.
  static size_t IndexOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
  }

  AgentInstall install_;
  testing::LogLines log_;
  testing::RecordingListener heard_;
  std::unique_ptr<AgentManagerImpl> manager_;
};

TEST_F(AgentManagerTest, TheFirstGamesListCompletesOnceEveryGameReported) {
  Start("", {"--games=g1,g2"});
  manager_->Start();
  ASSERT_TRUE(heard_.WaitFor("GameListComplete"));
  auto calls = heard_.Calls();
  // The wait above has proved the right-hand call present, so this fails both when the list report
  // is missing and when it comes late.
  EXPECT_LT(IndexOf(calls, "GameList g1,g2,"), IndexOf(calls, "GameListComplete"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GameListComplete"), 1);
  ASSERT_TRUE(manager_->FindGameResource("G1")) << "uids that differ in case share a resource";
  EXPECT_EQ(manager_->FindGameResource("g2")->link, "/game/g2");
  // The opt-in queued at construction was the thread's first work.
  auto requests = Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /agent"), requests.end());
  EXPECT_TRUE(log_.Has("Agent opted into beta successfully"));
  EXPECT_EQ(manager_->GetSession().empty(), false);
}

TEST_F(AgentManagerTest, AGamesListYieldsABoundedNumberOfGamesWithAgentLinksOnly) {
  // Never started: the reply is handed to the message as the Agent would send it.
  AgentManagerImpl manager(Corvanta::Lock::RefPtr<AgentServer>(
      new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "")));
  // With a limit of 500 this names 519 games, g0 to g518. The first 500, g0 to g499, are to be
  // taken, and g500 is the first one left out.
  const size_t named = GameListMessage::kMaxGames + 19;
  // The "client" entry stands first to show that it is neither taken nor counted: the list must
  // begin with g0 and the log must say 519, not 520. The link of g0 does not begin with a slash,
  // and the resource is expected to get "/game/g0", made from its uid, instead.
  std::string text = "{\"client\":{\"link\":\"/game/client\"},\"g0\":{\"link\":\"@127.0.0.1:9/x\"}";
  for (size_t i = 1; i < named; ++i)
    text += ",\"g" + std::to_string(i) + "\":{\"link\":\"/game/x" + std::to_string(i) + "\"}";
  text += "}";
  ParsedData list;
  json::Reader::Read(text, list.Object());
  GameListMessage message(&manager);
  message.HandleReply(200, list);
  const std::vector<std::string> uids = message.GetGameList();
  ASSERT_EQ(uids.size(), GameListMessage::kMaxGames);
  EXPECT_EQ(uids.front(), "g0");
  // Holds when games are taken in the order of the document. Sorted as text, g10 would come before
  // g2 and the cut would fall on another name.
  EXPECT_EQ(uids.back(), "g" + std::to_string(GameListMessage::kMaxGames - 1));
  EXPECT_FALSE(manager.FindGameResource("g" + std::to_string(GameListMessage::kMaxGames)));
  EXPECT_EQ(manager.FindGameResource("g1")->link, "/game/x1");
  EXPECT_EQ(manager.FindGameResource("g0")->link, "/game/g0") << "a link naming another host was taken";
  EXPECT_TRUE(log_.Has("Games list names " + std::to_string(named) + " games; taking the first " +
                       std::to_string(GameListMessage::kMaxGames)));
}

TEST_F(AgentManagerTest, TheAgentsUpdateOfItselfEndsWhenTheAgentIsCurrent) {
  Start("");
  manager_->Start();
  manager_->UpdateAgent();
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted corvanta_update_agent fresh"))
      << ::testing::PrintToString(heard_.Calls());
}

TEST_F(AgentManagerTest, InstallThroughTheContextToCompletion) {
  Start(
      "POST /install 201 {\"response_uri\": \"/install/j\", \"form\": {\"game_dir\": {\"required_space\": 100}}}\n"
      "POST /install/j 200 {}\n"
      "GET /install/j 200 once {\"state\": 1001, \"progress\": 0.5}\n"
      "GET /install/j 200 {\"state\": 1200, \"progress\": 1, \"current_version\": \"3.0\"}\n");
  // Set before Start, so the flag already holds when the thread takes up its first work.
  manager_->SetPollingDisabled(true);
  manager_->Start();
  AnsweringContext context(*manager_);
  ASSERT_TRUE(manager_->Install(&context));
  EXPECT_FALSE(manager_->Install(&context)) << "one context per game";
  ASSERT_TRUE(heard_.WaitFor("UpdateCompleted g1 fresh")) << ::testing::PrintToString(context.Calls());
  ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 1/0"));
  // Compares the whole sequence, so an extra call such as NotStarted fails it too. The script
  // gives required_space just once, in the reply to POST /install, yet the second form says 100 as
  // well: the value outlives the empty reply to the answer.
  EXPECT_EQ(context.Calls(), (std::vector<std::string>{"Registered", "FormRequest 100", "FormRequest 100", "Started"}));
  auto calls = heard_.Calls();
  EXPECT_LT(IndexOf(calls, "InstallFormAccepted g1"), IndexOf(calls, "InstallProgress g1 1001"));
  EXPECT_LT(IndexOf(calls, "UpdateStarted g1 fresh"), IndexOf(calls, "UpdateCompleted g1 fresh"));
  EXPECT_EQ(manager_->GetGameResource("g1")->gameData->request->game_dir, "/games/g1");
  // The context is a local and ends with this body, before TearDown destroys the manager, so the
  // manager must let go of it here.
  manager_->RemoveInstallContext(&context);
}

TEST_F(AgentManagerTest, AnUpdateWithNothingToInstallFromFailsVisibly) {
  Start("");
  manager_->SetPollingDisabled(true);
  manager_->Start();
  manager_->UpdateGame(GetProductUid(), false);
  ASSERT_TRUE(heard_.WaitFor("Error quillhaven 2304"));
  auto requests = Requests();
  // Counted after the error was heard, when the job has already given its verdict: it failed
  // without asking the Agent for an install.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /install"), 0);
}

TEST_F(AgentManagerTest, RegisterFromPatchUrlWritesItsInstructions) {
  Start("POST /register 200 {}\n");
  manager_->SetPollingDisabled(true);
  manager_->Start();
  // The empty locale hint leaves no key in the instructions, and the folder is rewritten:
  // "C:\Games\Q\" becomes "C:/Games/Q", with forward slashes and no slash at the end.
  manager_->RegisterFromPatchUrl("prod", "https://cdn.test/p", "", "eu", "C:\\Games\\Q\\", "g1");
  ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 10/0"));
  Corvanta::Lock::RefPtr<Operation> reg = manager_->GetGameResource("g1")->FindOperation(OP_REGISTER);
  ASSERT_TRUE(reg);
  // An exact text comparison, so the order of the keys and the blanks around the colons count as
  // well as the values.
  EXPECT_EQ(static_cast<RegisterOperation*>(reg.Get())->instructionsJson,
            "{ \"instructions_patch_url\" : \"https://cdn.test/p\", \"instructions_product\" : \"prod\", "
            "\"patch_region_hint\" : \"eu\", \"install_dir\" : \"C:/Games/Q\" }");
}

TEST_F(AgentManagerTest, ARegistrationThatFindsNothingEndsAtOnce) {
  Start("");
  manager_->SetPollingDisabled(true);
  manager_->Start();
  manager_->RegisterFromPatchUrl("App", "http://us.patch.test:1119/patch", "", "us", "", "quillhaven");
  // The same 10/0 status that ends the registration in the test before, so a listener cannot tell
  // the two apart by this call alone.
  ASSERT_TRUE(heard_.WaitFor("OperationStatus quillhaven 10/0"));
}

// Removes spaces everywhere, inside quoted values too, so it is meant for comparing two texts that
// both went through it. A title "Quill Haven" and "QuillHaven" would count as equal.
std::string WithoutBlanks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

// Each job against the Agent: what the Agent was asked, and what the client
// made of its answer. Jobs on a job in progress first start one.
TEST_F(AgentManagerTest, JobsSendTheirRequestsAndHandleTheReplies) {
  using Manager = AgentManagerImpl;
  // The poll reply is the same every time, so the job does not finish by itself and is still there
  // to be paused or cancelled.
  const std::string backfill =
      "POST /backfill 200 {\"response_uri\": \"/backfill/j\"}\n"
      "GET /backfill/j 200 {\"state\": 1001}\n"
      "DELETE /backfill/j 200 {}\n";
  const std::string update =
      "POST /update 200 {\"response_uri\": \"/update/j\"}\n"
      "GET /update/j 200 {\"state\": 1001, \"progress\": 0.3}\n"
      "DELETE /update/j 200 {}\n";
  // What a status poll does when it finds the game's background download to fill.
  auto startBackfill = [](Manager& m) {
    m.Handler().Trigger(m.GetGameResource("g1")->GetOperation(OP_BACKFILL, true)->GetPolicyKey());
  };
  auto startUpdate = [](Manager& m) { m.UpdateGame("g1", false); };
  // The fields before and started go together: both are null, or started names the call that shows
  // the job begun by before.
  struct Case {
    const char* name;
    std::string script;
    std::function<void(Manager&)> before;  // starts the job the case acts on; null: none
    const char* started;                   // heard once that job runs
    std::function<void(Manager&)> job;
    std::string request;  // "<method> <path> <body>" as the Agent saw it; blanks do not count
    std::string heard;    // a listener call, or the start of a log line ("Agent ...")
  };
  const Case cases[] = {
      {"CheckVersion",
       "POST /version 200 {\"response_uri\": \"/version/j\"}\n"
       "GET /version/j 200 {\"state\": 1004, \"playable\": false, \"current_version\": \"4.0\"}\n",
       nullptr, nullptr, [](Manager& m) { m.CheckVersion("g1"); }, "POST /version {\"uid\": \"g1\"}", "Version g1 4.0"},
      {"CreateShortcut", "POST /createshortcut error=2500\n", nullptr, nullptr,
       [](Manager& m) { m.CreateShortcut("g1", "Quill \"Haven\""); },
       "POST /createshortcut {\"uid\": \"g1\", \"title\": \"Quill \\\"Haven\\\"\"}", "Error g1 2500"},
      {"SetBranch", "POST /game/g1 500\n", nullptr, nullptr, [](Manager& m) { m.SetBranch("g1", "ptr"); },
       "POST /game/g1 {\"branch\": \"ptr\"}", "Agent branch change for uid:g1 branch: ptr failed"},
      // A finished backfill starts again, with the flag given.
      {"SetBackgroundDownload",
       "POST /backfill 200 {\"response_uri\": \"/backfill/j\"}\n"
       "GET /backfill/j 200 once {\"state\": 1100}\nGET /backfill/j 200 {\"state\": 1001}\n",
       startBackfill, "BackfillCompleted g1", [](Manager& m) { m.SetBackgroundDownload("g1", false); },
       "POST /backfill {\"uid\": \"g1\", \"background_download\": false}", "OperationStatus g1 7/0"},
      {"CancelBackfill", backfill, startBackfill, "BackfillStarted g1", [](Manager& m) { m.CancelBackfill("g1"); },
       "DELETE /backfill/j ", "OperationStatus g1 7/2"},
      {"PauseBackfill", backfill, startBackfill, "BackfillStarted g1", [](Manager& m) { m.PauseBackfill("g1"); },
       "DELETE /backfill/j ", "OperationStatus g1 7/0"},
      {"CancelUpdate", update, startUpdate, "UpdateStarted g1 update", [](Manager& m) { m.CancelUpdate("g1"); },
       "DELETE /update/j ", "OperationStatus g1 1/2"},
      {"PauseUpdate", update, startUpdate, "UpdateStarted g1 update", [](Manager& m) { m.PauseUpdate("g1"); },
       "DELETE /update/j ", "OperationStatus g1 1/0"},
      // A current Agent has nothing to update: the update ends at its first report.
      {"UpdateAgent", "", nullptr, nullptr, [](Manager& m) { m.UpdateAgent(); }, "GET /agent ",
       "UpdateCompleted corvanta_update_agent fresh"},
      {"CancelGameOperations", update, startUpdate, "UpdateStarted g1 update",
       [](Manager& m) { m.CancelGameOperations("g1"); }, "DELETE /update/j ", "OperationStatus g1 1/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager goes first: with the listener removed, nothing adds to heard_.calls while it is
    // cleared directly below. The log is not cleared, so a log line that a case waits for must not
    // be one an earlier case could have written.
    TearDown();
    install_.StopListed();
    heard_.calls.clear();
    // Deletes the record of request bodies, so a request of an earlier case cannot satisfy this
    // one. The name is the bundle's path with its last four characters replaced: "/t/A.app" gives
    // "/t/A.bodies". A file that does not exist yet is no problem, as the result is ignored.
    std::remove((install_.Bundle().substr(0, install_.Bundle().size() - 4) + ".bodies").c_str());
    Start(c.script);
    manager_->SetPollingDisabled(true);
    manager_->Start();
    // The game is installed and says how it updates, as its status poll would have told.
    auto status = manager_->GetGameResource("g1")->gameData->status;
    status->installed = true;
    status->update_method = 0;
    status->statusKnown = true;
    if (c.before) {
      c.before(*manager_);
      ASSERT_TRUE(heard_.WaitFor(c.started)) << ::testing::PrintToString(heard_.Calls());
    }
    c.job(*manager_);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "Agent branch change ..." is looked for in the log, "OperationStatus g1 7/0" among the
    // listener calls.
    if (c.heard.rfind("Agent ", 0) == 0) {
      // Told only through the log.
      for (int i = 0; i < 3000 && !log_.Has(c.heard); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(log_.Has(c.heard));
    } else {
      ASSERT_TRUE(heard_.WaitFor(c.heard)) << ::testing::PrintToString(heard_.Calls());
    }
    // Reads the record afresh on each call and compares whole lines, so a request that has the
    // expected one only as a part does not match.
    auto seen = [&] {
      std::istringstream lines(install_.Bodies());
      std::string line;
      while (std::getline(lines, line))
        if (WithoutBlanks(line) == WithoutBlanks(c.request)) return true;
      return false;
    };
    // The record is polled, for up to 3000 times 10 ms or 30 seconds, rather than read once, so
    // the test does not depend on the request being on file when the report is heard.
    for (int i = 0; i < 3000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen()) << install_.Bodies();
  }
}

TEST_F(AgentManagerTest, AnAgentUpdateRestartsTheAgentAndTheClientFollows) {
  install_.Script("");
  // The process id is kept to tell this Agent from its successor: the test waits for this one to
  // exit and then compares the port file's second line with it.
  const pid_t first = install_.Start({"--self-update=2.0.0.0"});
  ASSERT_GT(first, 0);
  manager_ = testing::StartedManager(install_, &heard_);
  EXPECT_EQ(manager_->GetAgentVersion(), "1.0.0.0");
  manager_->UpdateAgent();
  ASSERT_TRUE(heard_.WaitFor("OperationStatus corvanta_update_agent 1/0")) << ::testing::PrintToString(heard_.Calls());
  auto calls = heard_.Calls();
  EXPECT_LT(IndexOf(calls, "InstallProgress corvanta_update_agent 1001"),
            IndexOf(calls, "InstallProgress corvanta_update_agent 1200"));
  // Checks that the 1200 report was heard at all. The comparison above would also pass without it,
  // since a missing call gets the index calls.size().
  EXPECT_LT(IndexOf(calls, "InstallProgress corvanta_update_agent 1200"), calls.size());
  // The updated Agent has taken over before the old one ends.
  ASSERT_TRUE(install_.WaitForExit(first));
  EXPECT_EQ(manager_->GetAgentVersion(), "2.0.0.0");
  std::ifstream portFile(install_.PortFile());
  std::string port, pid;
  std::getline(portFile, port);
  std::getline(portFile, pid);
  EXPECT_NE(std::atoi(pid.c_str()), first);
  // Requests go to the new Agent, with its token.
  std::atomic<int> result{-1};
  // The starting value -1 means no answer yet, and 0 is the result expected of a request that went
  // through. The result is atomic because the callback writes it while this thread polls.
  manager_->SendRequest("/agent", "{\"opt_in_feedback\": true}", [&result](int r) { result = r; });
  for (int i = 0; i < 3000 && result == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result, 0);
  EXPECT_NE(install_.LaunchRecord().find("--version=2.0.0.0"), std::string::npos);
}

// The program quits while an Agent holds its port and never answers: the
// handshake under way ends with the stop, instead of running out its time and
// then launching an Agent nobody waits for.
TEST_F(AgentManagerTest, StopEndsAHandshakeUnderWayAtOnce) {
  ASSERT_GT(install_.Start({"--http=silent"}), 0);
  manager_ = std::make_unique<AgentManagerImpl>(Corvanta::Lock::RefPtr<AgentServer>(
      new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "")));
  manager_->AddListener(&heard_);
  manager_->SetPollingDisabled(true);
  // Its first work, the opt-in, connects: the handshake waits on the silent port.
  manager_->Start();
  // Gives the policy thread time to get into the handshake. A stop that came before it would not
  // show that a wait under way is cut short.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  manager_->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  // The --locale argument serves as the mark of an Agent launched by the client, so its absence
  // shows that the stop did not lead to a launch.
  EXPECT_EQ(install_.LaunchRecord().find("--locale"), std::string::npos) << "an Agent was launched during the stop";
  EXPECT_TRUE(heard_.errors.empty()) << "a stop is no failure of the Agent";
  EXPECT_EQ(log_.Level("Agent connection stopped"), qhav::log::LEVEL_INFO);
  EXPECT_FALSE(log_.Has("Agent launch exception"));
}

// A stop while a stalling Agent holds a request ends within the stop's bound
// on either transport, and the goodbye still reaches the Agent.
TEST_F(AgentManagerTest, StopReturnsInTimeWhileAStallingAgentHoldsARequest) {
  struct Case {
    const char* name;
    std::vector<std::string> agent;
    int32_t transport;
    const char* goodbye;
  };
  const Case cases[] = {
      {"http", {"--http=stall", "--pipe=none"}, TRANSPORT_HTTP_FIRST, "http DELETE /agent"},
      {"pipe", {"--pipe-stall"}, TRANSPORT_PIPE, "pipe DELETE /agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own install, so the goodbye counted below can come only from this case's
    // manager.
    AgentInstall install;
    ASSERT_GT(install.Start(c.agent), 0);
    auto manager = std::make_unique<AgentManagerImpl>(
        Corvanta::Lock::RefPtr<AgentServer>(new AgentServer(install.OwnPath(), "enUS", "default", c.transport, "")));
    manager->AddListener(&heard_);
    manager->Start();
    manager->LaunchGame("g1", {});
    // Leaves time for a request to reach the Agent and be held there, so that the stop meets a
    // request in flight and not an idle connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    manager->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << install.Requests();
    // The recorded line begins with the transport, so this proves both that exactly one goodbye
    // arrived and that it came by the transport under test.
    EXPECT_EQ(install.RequestsEndingWith(c.goodbye), 1) << install.Requests();
    // The listener belongs to the fixture and serves both cases. It is taken off before the local
    // manager is destroyed at the end of the round.
    manager->RemoveListener(&heard_);
  }
}

TEST_F(AgentManagerTest, LaunchAndUninstallJobs) {
  Start(
      "POST /gamesession 202 {}\n"
      "DELETE /game/g1 404\n");
  manager_->SetPollingDisabled(true);
  manager_->Start();
  manager_->LaunchGame("g1", {"-windowed"});
  // The Agent took the launch without starting anything: a failure, not a running game.
  ASSERT_TRUE(heard_.WaitFor("Error g1 2302"));
  ASSERT_TRUE(heard_.WaitFor("OperationStatus g1 3/0"));
  manager_->Uninstall("g1");
  ASSERT_TRUE(heard_.WaitFor("Error g1 2421"));
  auto requests = Requests();
  // Both errors have been heard by now, so a count of one shows that neither refused request had
  // been sent again up to then.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /gamesession"), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /game/g1"), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "DELETE /install/g1"), 0) << "polling disabled";
}

}  // namespace
}  // namespace Agent
