/*
 * Tests operations in two ways: requests built directly and read back, and whole jobs run against
 * a local Agent with scripted replies. The OperationTest fixture holds a policy handler on a fake
 * clock, one game "g1", a server and a listener that records events as short texts. One call of
 * its Run helper stands for one pass of the policy, so a job is followed by calling it repeatedly
 * and checking phase, period and events in between. Settle clears the due policies first where a
 * test must show that an operation forced one.
 */
#include "src/Agent/Operation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/Agent/AgentEventRouter.h"
#include "src/Agent/ExecuteOperation.h"
#include "src/Agent/MessageRunner.h"
#include "src/Agent/RegisterOperation.h"
#include "src/Agent/UninstallOperation.h"
#include "src/Agent/VersionOperation.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/FakePolicyClock.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/RecordingListener.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

using testing::AgentInstall;

// Parses the body back, so tests compare values and not the writer's spacing or key order. The
// bytes belong to the operation, which must still be alive here.
json::Object Body(const AgentRequest& request) {
  json::Object object;
  json::Reader::Read(std::string(reinterpret_cast<const char*>(request.body), request.bodyLength), object);
  return object;
}

TEST(OperationRequestTest, StartRequestsAreJsonObjects) {
  Corvanta::Lock::RefPtr<PolicyHandler> handler(new PolicyHandler(std::make_shared<testing::FakePolicyClock>()));
  // Quote, backslash and line break need escaping in JSON, so a body put together by plain text
  // would not read back as the same uid.
  const std::string uid = "g\"1\\\n";  // texts that a format string would break
  {
    Corvanta::Lock::RefPtr<ExecuteOperation> execute(new ExecuteOperation(uid, PHASE_START, handler));
    AgentRequest request;
    execute->BuildStartRequest(request);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/gamesession");
    json::Object expected;
    expected["uid"] = uid;
    EXPECT_EQ(Body(request), expected) << "no launch queued: the uid only";

    execute->QueueLaunch({"-a", "b c"}, true);
    execute->BuildStartRequest(request);
    json::Array arguments;
    arguments.Append(json::UnknownElement("-a"));
    // The argument with a space must stay one array element instead of being split or joined with
    // "-a".
    arguments.Append(json::UnknownElement("b c"));
    expected["launch_arguments"] = arguments;
    expected["run64bit"] = true;
    EXPECT_EQ(Body(request), expected);
  }
  {
    Corvanta::Lock::RefPtr<CreateShortcutOperation> shortcut(new CreateShortcutOperation(uid, PHASE_START, handler));
    shortcut->title = "Title \"quoted\"";
    AgentRequest request;
    shortcut->BuildStartRequest(request);
    json::Object expected;
    expected["uid"] = uid;
    expected["title"] = shortcut->title;
    EXPECT_EQ(Body(request), expected);
  }
  {
    // Built without a game, which the requests do not need. Start and cancel are both DELETE and
    // differ in the path: first the game's, then the job's address.
    Corvanta::Lock::RefPtr<UninstallOperation> uninstall(new UninstallOperation("g1", PHASE_START, handler, nullptr));
    AgentRequest request;
    uninstall->BuildStartRequest(request);
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.path, "/game/g1");
    // The uid is in the path already, so this start request carries no body.
    EXPECT_EQ(request.bodyLength, 0u);
    uninstall->responseUri = "/uninstall/7";
    uninstall->BuildCancelRequest(request);
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.path, "/uninstall/7");
  }
  {
    Corvanta::Lock::RefPtr<DeleteInstallResourceOperation> remove(
        new DeleteInstallResourceOperation("g1", PHASE_START, handler));
    AgentRequest request;
    remove->BuildStartRequest(request);
    EXPECT_EQ(request.method + " " + request.path, "DELETE /install/g1");
  }
  Corvanta::Lock::RefPtr<IgnoredOperation> ignored(new IgnoredOperation("g1", OP_REPAIR, handler));
  // Beginning in MESSAGE_DONE means the runner finishes the message without building or sending
  // anything.
  EXPECT_EQ(ignored->Begin(), MESSAGE_DONE);
  EXPECT_EQ(ignored->GetType(), OP_REPAIR);
  EXPECT_EQ(ignored->GetPolicyKey().text, "g1 Ignored");
}

TEST(OperationRequestTest, CancelAndRefusals) {
  Corvanta::Lock::RefPtr<PolicyHandler> handler(new PolicyHandler(std::make_shared<testing::FakePolicyClock>()));
  Corvanta::Lock::RefPtr<ExecuteOperation> execute(new ExecuteOperation("g1", PHASE_DONE, handler));
  // A finished operation has nothing to cancel, so the phase stays as it is and the caller is told
  // so.
  EXPECT_FALSE(execute->RequestCancel());
  // Set by hand, as if a start request had been answered and the job were being polled.
  execute->phase = PHASE_PROGRESS;
  EXPECT_TRUE(execute->Abort());
  EXPECT_TRUE(execute->abortRequested);
  EXPECT_EQ(execute->phase.load(), PHASE_CANCEL);
  // The first two refusals of the operation's life are retried, the third is not.
  EXPECT_TRUE(execute->ShouldRetry());
  EXPECT_TRUE(execute->ShouldRetry());
  EXPECT_FALSE(execute->ShouldRetry());
  // The third refusal also finishes the operation, taking it out of the cancel phase set above.
  EXPECT_EQ(execute->phase.load(), PHASE_DONE);
}

// Operations over the loopback Agent, whose replies the test scripts.
class OperationTest : public ::testing::Test {
 protected:
  OperationTest()
      : clock_(std::make_shared<testing::FakePolicyClock>()),
        handler_(new PolicyHandler(clock_)),
        game_(new GameData("g1")) {
    router_.Listeners().AddListener(&heard_);
    // Operations under test force these two policies by key, and Forced looks them up without a
    // null check, so they must be in the handler.
    handler_->AddPolicy(PolicyKey("games list policy"), handler_->MakePolicy(nullptr, 300000));
    handler_->AddPolicy(game_->key, handler_->MakePolicy(nullptr, 60000));
    // Starts from idle policies, so a forced one seen later is the work of the operation and not
    // left from adding it.
    Settle();
  }

  void Start(const std::string& script) {
    // The script is written before the Agent starts, and the server is made last, when there is
    // something to connect to.
    install_.Script(script);
    ASSERT_GT(install_.Start(), 0);
    server_ = new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "");
  }

  // Runs the operation once, as its policy would; what listeners heard.
  std::vector<std::string> Run(const Corvanta::Lock::RefPtr<Operation>& operation) {
    testing::RunOperation(*handler_, *server_, router_, stopping_, operation);
    // Takes the calls and empties the list, so each Run returns only its own events. The recorded
    // errors are not emptied here.
    return std::exchange(heard_.calls, {});
  }

  // Every policy idle, as after a pass of the policy thread.
  void Settle() {
    std::vector<Corvanta::Lock::RefPtr<Policy>> due;
    handler_->CollectDue(due);
    // Marks what is due as done at the fake clock's present time, so a force seen afterwards is a
    // new one.
    for (auto& policy : due) policy->Done(clock_->NowUs());
  }
  bool Forced(const PolicyKey& key) { return handler_->FindPolicy(key)->force; }
  uint64_t PeriodMs(const Corvanta::Lock::RefPtr<Operation>& operation) {
    // The policy keeps its period in microseconds: 500000 there reads as 500 here.
    return handler_->FindPolicy(operation->GetPolicyKey())->periodUs / 1000;
  }
  int RequestsTo(const std::string& methodAndPath) { return install_.RequestsEndingWith(methodAndPath); }

  AgentInstall install_;
  testing::LogLines log_;
  std::shared_ptr<testing::FakePolicyClock> clock_;
  Corvanta::Lock::RefPtr<PolicyHandler> handler_;
  Corvanta::Lock::RefPtr<GameData> game_;
  Corvanta::Lock::RefPtr<AgentServer> server_;
  AgentEventRouter router_;
  testing::RecordingListener heard_;
  std::atomic<bool> stopping_{false};
};

TEST_F(OperationTest, RegisterFollowsTheJobToItsResult) {
  Start(
      "POST /register 200 {\"response_uri\": \"/register/job\"}\n"
      "GET /register/job 200 once {\"status\": 1007}\n"
      "GET /register/job 200 once {\"status\": 1008}\n"
      "GET /register/job 200 {\"status\": 1009, \"result_uri\": \"/game/g1\"}\n");
  Corvanta::Lock::RefPtr<RegisterOperation> reg(new RegisterOperation("g1", handler_, game_));
  reg->SetInstructions(INSTRUCTIONS_JSON, R"({"product": "p"})");
  // The start reply holds only the job's address, yet the start is reported: the last number is 1
  // while the job runs and 0 once it has ended.
  EXPECT_EQ(Run(reg), std::vector<std::string>{"OperationStatus g1 10/1"});
  EXPECT_EQ(reg->phase.load(), PHASE_PROGRESS);
  EXPECT_EQ(reg->responseUri, "/register/job");
  // Polling is set by the policy's period, half a second here, and not by a loop inside one run.
  EXPECT_EQ(PeriodMs(reg), 500u);

  EXPECT_TRUE(Run(reg).empty()) << "another status: polling goes on";
  // Status 1008 is passed on to listeners, but the job counts as running until 1009.
  EXPECT_EQ(Run(reg), (std::vector<std::string>{"Status g1 1008", "OperationStatus g1 10/1"}));
  Settle();
  // Set to true so that the check below proves the operation cleared it.
  game_->status->statusKnown = true;
  EXPECT_EQ(Run(reg), std::vector<std::string>{"OperationStatus g1 10/0"});
  EXPECT_EQ(reg->phase.load(), PHASE_DONE);
  EXPECT_EQ(reg->resultUri, "/game/g1");
  EXPECT_EQ(PeriodMs(reg), uint64_t{kOnlyWhenTriggered});
  // The games list and the game's status are read again.
  EXPECT_FALSE(game_->status->statusKnown);
  EXPECT_TRUE(Forced(PolicyKey("games list policy")));
  EXPECT_TRUE(Forced(game_->key));
  EXPECT_EQ(RequestsTo("POST /register"), 1);
  // Four runs in all: one start request, then one poll for each of the three scripted statuses.
  EXPECT_EQ(RequestsTo("GET /register/job"), 3);
}

TEST_F(OperationTest, RegisterEndsQuietlyOnAnAgentErrorAndLoudlyOnBadInstructions) {
  Start("POST /register error=2100\n");
  Corvanta::Lock::RefPtr<RegisterOperation> reg(new RegisterOperation("g1", handler_, game_));
  reg->SetInstructions(INSTRUCTIONS_URL, "https://cdn.example/instructions");
  // The Agent's error 2100 ends the registration with no Error event, only the end of the
  // operation.
  EXPECT_EQ(Run(reg), std::vector<std::string>{"OperationStatus g1 10/0"});
  EXPECT_EQ(reg->phase.load(), PHASE_DONE);

  // Instructions that are not JSON are never sent.
  reg->SetInstructions(INSTRUCTIONS_JSON, "{\"product\": ");
  // The finished operation runs again with its new instructions, finds them unreadable and reports
  // 2303 before any request is built for them.
  EXPECT_EQ(Run(reg), (std::vector<std::string>{"Error g1 2303", "OperationStatus g1 10/0"}));
  // Still the one request of the first run, so the bad instructions did not reach the Agent.
  EXPECT_EQ(RequestsTo("POST /register"), 1);
}

TEST_F(OperationTest, VersionChecksOnlyInstalledGames) {
  Start(
      "POST /version 200 {\"response_uri\": \"/version/job\"}\n"
      "GET /version/job 200 once {\"state\": 1003}\n"
      "GET /version/job 200 {\"state\": 1004, \"playable\": false, \"local_version\": \"1.2\", "
      "\"current_version\": \"1.3\"}\n");
  Corvanta::Lock::RefPtr<VersionOperation> version(new VersionOperation("g1", PHASE_START, handler_, game_));
  // Nothing is sent for a game that is not installed, and being installed is not enough while the
  // update method is unknown.
  EXPECT_TRUE(Run(version).empty());
  game_->status->installed = true;
  EXPECT_TRUE(Run(version).empty()) << "update method unknown";
  EXPECT_EQ(RequestsTo("POST /version"), 0);

  // Zero counts as a known update method, so the check may now be sent.
  game_->status->update_method = 0;
  // Starts as true, so that the reply's false is seen as a change and raises GameChanged.
  game_->status->playable = true;
  EXPECT_TRUE(Run(version).empty());
  EXPECT_EQ(version->phase.load(), PHASE_PROGRESS);
  EXPECT_EQ(PeriodMs(version), 200u);
  EXPECT_TRUE(Run(version).empty()) << "state 1003 changes nothing";
  EXPECT_EQ(version->phase.load(), PHASE_PROGRESS);
  Settle();
  // The event carries the current version, 1.3, while the installed version, 1.2, is stored in the
  // game's status.
  EXPECT_EQ(Run(version), (std::vector<std::string>{"GameChanged g1", "Version g1 1.3"}));
  EXPECT_EQ(version->phase.load(), PHASE_DONE);
  EXPECT_EQ(game_->status->local_version, "1.2");
  EXPECT_FALSE(game_->status->playable);
  // An idle version check comes round again after an hour, unlike registration, which waits to be
  // triggered.
  EXPECT_EQ(PeriodMs(version), 3600000u);
  EXPECT_TRUE(Forced(game_->key));
}

TEST_F(OperationTest, LaunchesAreSentInTurnAndOnlyA200Starts) {
  Start(
      "POST /gamesession 200 once {\"response_uri\": \"/gamesession/1\"}\n"
      "POST /gamesession 202 once {}\n"
      "GET /gamesession/1 200 {\"s1\": {\"pid\": 0}, \"s2\": {\"pid\": 0}}\n");
  Corvanta::Lock::RefPtr<ExecuteOperation> execute(new ExecuteOperation("g1", PHASE_START, handler_));
  execute->QueueLaunch({"-one"}, false);
  execute->QueueLaunch({"-two"}, false);
  // Both launches are queued before the first is started, so the test can see them leave one at a
  // time.
  execute->StartNext();
  EXPECT_EQ(Run(execute), std::vector<std::string>{"OperationStatus g1 3/1"});
  EXPECT_EQ(execute->pendingLaunches.size(), 1u);
  // The first launch got its answer, but the phase returns to start for the one still queued
  // instead of going on to poll.
  EXPECT_EQ(execute->phase.load(), PHASE_START) << "the next launch is due";
  EXPECT_EQ(execute->responseUri, "/gamesession/1");

  // A 2xx other than 200 started nothing: it is reported as a failure.
  EXPECT_EQ(Run(execute), (std::vector<std::string>{"Error g1 2302", "OperationStatus g1 3/0"}));
  EXPECT_TRUE(execute->pendingLaunches.empty());

  // Set by hand to poll the first launch's session address, which the failed second launch did not
  // replace.
  execute->phase = PHASE_PROGRESS;
  // Sessions are listed, but a pid of 0 does not count as a running game, so the operation ends.
  EXPECT_EQ(Run(execute), std::vector<std::string>{"OperationStatus g1 3/0"}) << "sessions with pid 0 only";
  EXPECT_EQ(RequestsTo("POST /gamesession"), 2);
}

TEST_F(OperationTest, ErrorsRefusalsNotFoundAndCancel) {
  Start(
      "POST /gamesession 200 {\"error\": 2600, \"error_message\": \"  disk full \\n\", "
      "\"error_details\": {\"filename\": \"/x\"}}\n"
      "DELETE /game/g1 404\n"
      "POST /createshortcut 400\n"
      "DELETE /gamesession/9 200 {}\n");
  Corvanta::Lock::RefPtr<ExecuteOperation> execute(new ExecuteOperation("g1", PHASE_START, handler_));
  // The HTTP status is 200 and the failure is in the body, so this goes through HandleError and
  // not through a retry.
  EXPECT_EQ(Run(execute), std::vector<std::string>{"Error g1 2600"});
  ASSERT_EQ(heard_.errors.size(), 1u);
  EXPECT_EQ(heard_.errors[0].message, "disk full");
  // The trimmed message is added beside the details the Agent sent and does not replace them.
  EXPECT_EQ(heard_.errors[0].details,
            (std::map<std::string, std::string>{{"filename", "/x"}, {"error_message", "disk full"}}));
  EXPECT_EQ(execute->phase.load(), PHASE_DONE);

  // Uninstall answered 404: failed, and it sends nothing more.
  game_->status->installed = true;
  Corvanta::Lock::RefPtr<UninstallOperation> uninstall(new UninstallOperation("g1", PHASE_START, handler_, game_));
  EXPECT_EQ(Run(uninstall), std::vector<std::string>{"Error g1 2421"});
  // Uninstall has its own answer to a 404: it ends as failed, where the base class would end the
  // run with the phase still at start.
  EXPECT_EQ(uninstall->phase.load(), PHASE_FAILED);
  EXPECT_FALSE(game_->status->installed);
  // A failed uninstall begins with nothing to do, so running it again neither sends a request nor
  // repeats the error.
  EXPECT_TRUE(Run(uninstall).empty());
  EXPECT_EQ(RequestsTo("DELETE /game/g1"), 1);

  // Two refusals are sent again; the third ends the operation.
  Corvanta::Lock::RefPtr<CreateShortcutOperation> shortcut(new CreateShortcutOperation("g1", PHASE_START, handler_));
  // This error comes from the runner, not from the operation, so its target is "agent" and not the
  // game.
  EXPECT_EQ(Run(shortcut), std::vector<std::string>{"Error agent 2300"});
  // One first send and two retries, all within a single run.
  EXPECT_EQ(RequestsTo("POST /createshortcut"), 3);
  EXPECT_EQ(shortcut->phase.load(), PHASE_DONE);

  execute->phase = PHASE_PROGRESS;
  execute->responseUri = "/gamesession/9";
  // Moves the polling operation to the cancel phase, so the next run sends DELETE to the job's
  // address instead of GET.
  ASSERT_TRUE(execute->RequestCancel());
  // The reply is an empty object, yet the end is still reported, because the cancel handler asks
  // for a dispatch by itself.
  EXPECT_EQ(Run(execute), std::vector<std::string>{"OperationStatus g1 3/0"});
  EXPECT_EQ(RequestsTo("DELETE /gamesession/9"), 1);
}

}  // namespace
}  // namespace Agent
