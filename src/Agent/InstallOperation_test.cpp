/*
 * Runs install, update, agent update and backfill operations against a scripted Agent and checks
 * the events, the phases and the requests sent. A test calls Start with a script of replies, then
 * Run once per exchange, and compares what the listener and the install context recorded. Events
 * reach the listener through the router, while form requests and the not-started notice show up
 * only in the context's own list. Most tests also compare the request log, which proves that a
 * step sent nothing extra.
 */
#include "src/Agent/InstallOperation.h"
#include "src/Agent/BackfillOperation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/Agent/AgentEventRouter.h"
#include "src/Agent/MessageRunner.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/AgentRun.h"
#include "src/Agent/testsupport/FakePolicyClock.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/RecordingListener.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

using testing::AgentInstall;

// Records the calls the router makes for uid g1. The list is not emptied by Run, so expectations
// on it add up over a test unless the test clears it.
class FormContext : public InstallContext {
 public:
  std::string GetUid() override { return "g1"; }
  std::string GetPatchUrl() override { return ""; }
  std::string GetProduct() override { return ""; }
  std::string GetDataset() override { return ""; }
  std::string GetExtra() override { return ""; }
  InstallType GetInstallType() override { return INSTALL_TORRENT; }
  void OnRegistered() override {}
  void OnInstallFormRequest(const Corvanta::Lock::RefPtr<InstallForm>& form) override {
    // The required space shows that the form was read from the reply: a form with 100 is recorded
    // as FormRequest 100.
    calls.push_back("FormRequest " + std::to_string(form->game_dir.required_space));
  }
  void OnInstallNotStarted() override { calls.push_back("NotStarted"); }
  void OnInstallStarted() override { calls.push_back("Started"); }
  std::vector<std::string> calls;
};

class InstallOperationTest : public ::testing::Test {
 protected:
  InstallOperationTest()
      : handler_(new PolicyHandler(std::make_shared<testing::FakePolicyClock>())), game_(new GameData("g1")) {
    router_.Listeners().AddListener(&heard_);
    router_.RegisterInstallContext(&context_);
  }

  // Each script line gives a method, a path, a status and a reply body. A line marked once answers
  // a single request, after which the next line for the same path takes over. Run dereferences
  // server_, so this has to come first.
  void Start(const std::string& script, const std::vector<std::string>& options = {}) {
    install_.Script(script);
    ASSERT_GT(install_.Start(options), 0);
    server_ = new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "");
  }

  // Carries out one exchange and empties the recorded calls, so each expectation covers that
  // exchange alone. The errors list in heard_ is left as it is.
  std::vector<std::string> Run(const Corvanta::Lock::RefPtr<Operation>& operation) {
    testing::RunOperation(*handler_, *server_, router_, stopping_, operation);
    return std::exchange(heard_.calls, {});
  }

  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream lines(install_.Requests());
    std::string line;
    while (std::getline(lines, line))
      if (line.find(" /agent") == std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  AgentInstall install_;
  testing::LogLines log_;
  Corvanta::Lock::RefPtr<PolicyHandler> handler_;
  Corvanta::Lock::RefPtr<GameData> game_;
  Corvanta::Lock::RefPtr<AgentServer> server_;
  AgentEventRouter router_;
  testing::RecordingListener heard_;
  FormContext context_;
  std::atomic<bool> stopping_{false};
};

TEST_F(InstallOperationTest, StartRequestNamesTheInstructions) {
  Corvanta::Lock::RefPtr<InstallOperation> install(new InstallOperation("g1", PHASE_START, handler_, game_));
  install->SetInstructions(INSTRUCTIONS_URL, "https://cdn/patch", "quill");
  // This type is turned away before anything is stored, so the URL and product of the call above
  // must survive.
  install->SetInstructions(INSTRUCTIONS_JSON, "ignored", "ignored");
  install->SetDataset("enUS");
  install->installType = INSTALL_DISK;
  AgentRequest request;
  install->BuildStartRequest(request);
  EXPECT_EQ(request.method + " " + request.path, "POST /install");
  json::Object body, expected;
  json::Reader::Read(std::string(reinterpret_cast<const char*>(request.body), request.bodyLength), body);
  expected["uid"] = "g1";
  expected["instructions_patch_url"] = "https://cdn/patch";
  expected["instructions_product"] = "quill";
  json::Array dataset;
  // The type name comes from installType, which was changed to INSTALL_DISK after construction.
  for (const char* entry : {"disk", "mac", "g1", "enUS"}) dataset.Append(json::UnknownElement(entry));
  expected["instructions_dataset"] = dataset;
  EXPECT_EQ(body, expected);

  // The same operation switches to an update, because the installed flag is read from the game
  // each time a request is built.
  game_->status->installed = true;
  install->BuildStartRequest(request);
  EXPECT_EQ(request.path, "/update");
  json::Object updateBody, uidOnly;
  json::Reader::Read(std::string(reinterpret_cast<const char*>(request.body), request.bodyLength), updateBody);
  // An update names only the uid; the instructions still held by the operation must not appear.
  uidOnly["uid"] = "g1";
  EXPECT_EQ(updateBody, uidOnly);
}

TEST_F(InstallOperationTest, FreshInstallThroughTheFormToCompletion) {
  Start(
      "POST /install 201 {\"response_uri\": \"/install/j\", \"form\": {\"game_dir\": {\"required_space\": 100}}}\n"
      "POST /install/j 200 {}\n"
      "GET /install/j 200 once {\"state\": 1001, \"progress\": 0.25}\n"
      "GET /install/j 200 {\"state\": 1200, \"progress\": 1, \"installed\": true, \"current_version\": \"2.0\"}\n");
  Corvanta::Lock::RefPtr<InstallOperation> install(new InstallOperation("g1", PHASE_START, handler_, game_));
  // Nothing to install from yet: nothing is sent, and the context hears so.
  EXPECT_TRUE(Run(install).empty());
  // With no patch URL Begin asks for a dispatch only, and the empty response URI makes that
  // dispatch report NotStarted.
  EXPECT_EQ(context_.calls, std::vector<std::string>{"NotStarted"});
  EXPECT_TRUE(Requests().empty());
  context_.calls.clear();

  install->SetInstructions(INSTRUCTIONS_URL, "https://cdn/patch", "quill");
  // The 201 reply moves to PHASE_FORM within this run. The listener's list stays empty because the
  // form goes to the context.
  EXPECT_TRUE(Run(install).empty());
  EXPECT_EQ(install->phase.load(), PHASE_FORM);
  EXPECT_EQ(context_.calls, std::vector<std::string>{"FormRequest 100"});

  // The answer is taken from the game's request when the next run builds the form post, so it has
  // to be filled in before that run.
  game_->request->game_dir = "/games/g1";
  game_->request->eula = true;
  EXPECT_EQ(Run(install), std::vector<std::string>{"InstallFormAccepted g1"});
  // The form is asked for a second time because the accepted answer only sets nextPhase: the
  // dispatch still runs in PHASE_FORM, and then reports the acceptance.
  EXPECT_EQ(context_.calls, (std::vector<std::string>{"FormRequest 100", "FormRequest 100", "Started"}));

  // The first poll changes the status from 0 to 1, and state 1001 while running counts as the
  // start of the job.
  EXPECT_EQ(Run(install),
            (std::vector<std::string>{"InstallProgress g1 1001", "OperationStatus g1 1/1", "UpdateStarted g1 fresh"}));
  EXPECT_EQ(install->phase.load(), PHASE_PROGRESS);
  // Still fresh although this reply says installed, since the value from before the install is
  // kept until the events are out. The ended status follows completion in the same dispatch.
  EXPECT_EQ(Run(install), (std::vector<std::string>{"InstallProgress g1 1200", "GameChanged g1",
                                                    "UpdateCompleted g1 fresh", "OperationStatus g1 1/0"}));
  EXPECT_EQ(install->phase.load(), PHASE_DONE);
  EXPECT_EQ(game_->status->current_version, "2.0");
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"POST /install", "POST /install/j", "GET /install/j", "GET /install/j"}));
  // In PHASE_DONE Begin returns MESSAGE_DONE, so the count of four requests must not grow.
  EXPECT_TRUE(Run(install).empty()) << "finished: nothing more is sent";
  EXPECT_EQ(Requests().size(), 4u);
}

// A second client asking for an install the Agent already performs is sent
// no form: its context hears that the install started and follows it.
TEST_F(InstallOperationTest, AnInstallUnderWayIsFollowedWithoutAForm) {
  Start(
      "POST /install 200 {\"response_uri\": \"/install/j\"}\n"
      "GET /install/j 200 {\"state\": 1200, \"progress\": 1, \"installed\": true, \"current_version\": \"2.0\"}\n");
  Corvanta::Lock::RefPtr<InstallOperation> install(new InstallOperation("g1", PHASE_START, handler_, game_));
  install->SetInstructions(INSTRUCTIONS_URL, "https://cdn/patch", "quill");
  // A 200 to the first post, for a game not installed, raises the same event as an accepted form,
  // with no FormRequest before it.
  EXPECT_EQ(Run(install), std::vector<std::string>{"InstallFormAccepted g1"});
  EXPECT_EQ(context_.calls, std::vector<std::string>{"Started"});
  // No status or UpdateStarted event is expected: the first poll already finds the job finished,
  // so it was never seen running and the status never left 0.
  EXPECT_EQ(Run(install),
            (std::vector<std::string>{"InstallProgress g1 1200", "GameChanged g1", "UpdateCompleted g1 fresh"}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"POST /install", "GET /install/j"}));
}

// Progress errors are those the state machine passes on as replies (codes
// outside 1, 2 and 2100 to 3003, which end the exchange as Agent errors).
TEST_F(InstallOperationTest, UpdateWaitsReportsProgressErrorsOnceAndCompletes) {
  Start(
      "POST /update 200 {\"response_uri\": \"/update/j\"}\n"
      "GET /update/j 200 once {\"state\": 1001, \"error\": 3500}\n"
      "GET /update/j 200 once {\"state\": 1002, \"error\": 3600, \"error_message\": \" full \"}\n"
      "GET /update/j 200 {\"state\": 1200, \"error\": 0}\n");
  // Set before the operation is built, because the constructor derives freshInstall from it.
  // Waiting is reported only when the install is not fresh.
  game_->status->installed = true;
  Corvanta::Lock::RefPtr<InstallOperation> install(new InstallOperation("g1", PHASE_START, handler_, game_));
  // An accepted update is silent: there is no form to accept, and the response URI shows that it
  // did start.
  EXPECT_TRUE(Run(install).empty());
  EXPECT_EQ(Run(install), (std::vector<std::string>{"InstallProgress g1 1001", "Error g1 3500",
                                                    "OperationStatus g1 1/1", "UpdateStarted g1 update"}));
  // The waiting change comes before the errors, and the old error is cleared before the new one is
  // raised.
  EXPECT_EQ(Run(install), (std::vector<std::string>{"InstallProgress g1 1002", "UpdateWaiting g1",
                                                    "ErrorCleared g1 3500", "Error g1 3600"}));
  // The reply held the message with a space on either side; Dispatch trims it before handing it
  // on.
  EXPECT_EQ(heard_.errors.back().message, "full");
  // Error 0 clears 3600 without raising a new error, and leaving state 1002 ends the waiting.
  EXPECT_EQ(Run(install),
            (std::vector<std::string>{"InstallProgress g1 1200", "UpdateWaitingEnded g1", "ErrorCleared g1 3600",
                                      "UpdateCompleted g1 update", "OperationStatus g1 1/0"}));
}

TEST_F(InstallOperationTest, AnErrorReplyBlocksTheInstall) {
  Start("POST /install error=2100\n");
  Corvanta::Lock::RefPtr<InstallOperation> install(new InstallOperation("g1", PHASE_START, handler_, game_));
  install->SetInstructions(INSTRUCTIONS_URL, "https://cdn/patch", "quill");
  // HandleError raises the first three events itself, and Error follows after it returns. The
  // ended status is sent even though the stored one was already 0, and the progress shows the
  // reset state 1000.
  EXPECT_EQ(Run(install), (std::vector<std::string>{"InstallBlocked g1 fresh", "OperationStatus g1 1/0",
                                                    "InstallProgress g1 1000", "Error g1 2100"}));
  EXPECT_EQ(install->phase.load(), PHASE_DONE);

  // A restart of a finished install of a game that is not installed forgets
  // the patch URL, so nothing is sent until instructions come again.
  install->Start();
  EXPECT_EQ(install->phase.load(), PHASE_START);
  EXPECT_TRUE(install->patchUrl.empty());
  EXPECT_TRUE(Run(install).empty());
  // Still only the post that failed: the restarted operation has no patch URL to send.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(InstallOperationTest, TheAgentUpdateFollowsTheAgentDocument) {
  Start("", {"--no-update-report"});
  Corvanta::Lock::RefPtr<AgentUpdateOperation> update(new AgentUpdateOperation(handler_));
  // The key joins the uid with the name Update, which the class inherits from InstallOperation.
  EXPECT_EQ(update->GetPolicyKey().text, "corvanta_update_agent Update");
  EXPECT_EQ(update->phase.load(), PHASE_ATTACH);
  // One run is enough to attach and report a running status, because the attach reply is read as
  // progress right away.
  EXPECT_EQ(Run(update), std::vector<std::string>{"OperationStatus corvanta_update_agent 1/1"});
  EXPECT_EQ(update->phase.load(), PHASE_PROGRESS);
  // The period of 500 set on attaching replaces the operation's own 300000. The policy holds it in
  // microseconds, so 500 becomes 500000.
  EXPECT_EQ(handler_->FindPolicy(update->GetPolicyKey())->periodUs, 500u * 1000);
}

TEST_F(InstallOperationTest, BackfillStartsPausesWithAnErrorResumesAndEnds) {
  Start(
      "POST /backfill 200 {\"response_uri\": \"/backfill/j\"}\n"
      "GET /backfill/j 200 once {\"state\": 1001, \"error\": 3500, \"paused\": true}\n"
      "POST /backfill/j 200 {}\n"
      "GET /backfill/j 200 once {\"state\": 1001, \"error\": 0, \"paused\": false}\n"
      "GET /backfill/j 200 {\"state\": 1100}\n");
  Corvanta::Lock::RefPtr<BackfillOperation> backfill(new BackfillOperation("g1", PHASE_START, handler_, game_));
  EXPECT_TRUE(Run(backfill).empty()) << "not installed: nothing to fill";
  game_->status->installed = true;
  // Once the game is installed the same operation starts without being built again. The 7 is the
  // operation type, where an install reports 1.
  EXPECT_EQ(Run(backfill), (std::vector<std::string>{"OperationStatus g1 7/1", "BackfillStarted g1"}));
  EXPECT_EQ(Run(backfill), (std::vector<std::string>{"BackfillProgress g1 1001", "Error g1 3500"}));

  // Resuming posts to the paused job instead of starting another.
  backfill->phase = PHASE_START;
  // The pause with an error is reported at every dispatch while it lasts.
  EXPECT_EQ(Run(backfill), std::vector<std::string>{"Error g1 3500"});
  // The reply with error 0 and paused false ends the repeated report, and the error is cleared
  // once.
  EXPECT_EQ(Run(backfill), (std::vector<std::string>{"BackfillProgress g1 1001", "ErrorCleared g1 3500"}));
  // Unlike an install, the ended status comes before the completion, and the progress comes last.
  EXPECT_EQ(Run(backfill),
            (std::vector<std::string>{"OperationStatus g1 7/0", "BackfillCompleted g1", "BackfillProgress g1 1100"}));
  EXPECT_EQ(backfill->phase.load(), PHASE_DONE);
  // The single POST /backfill proves both that the first run sent nothing and that resuming reused
  // the job's own address.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"POST /backfill", "GET /backfill/j", "POST /backfill/j",
                                                  "GET /backfill/j", "GET /backfill/j"}));
}

}  // namespace
}  // namespace Agent
