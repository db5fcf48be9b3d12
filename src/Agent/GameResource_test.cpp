/*
 * Tests one game's resource against a scripted Agent and a fake clock: its status poll, the
 * operations it makes, the user's install answers, and cancelling and pausing. The fixture owns
 * the policy handler, the server and a listener that records events as text. Tests that talk to
 * the Agent call Start first, then Poll, which runs the poll's message directly; Settle marks the
 * due policies done, so that a later Due shows only what came after. The last test uses no fixture
 * and lets two threads share one GameData.
 */
#include "src/Agent/GameResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <sstream>

#include "src/Agent/AgentEventRouter.h"
#include "src/Agent/MessageRunner.h"
#include "src/Agent/testsupport/AgentInstall.h"
#include "src/Agent/testsupport/FakePolicyClock.h"
#include "src/Agent/testsupport/LogLines.h"
#include "src/Agent/testsupport/RecordingListener.h"
#include "src/json/Reader.h"

namespace Agent {
namespace {

using testing::AgentInstall;

class GameResourceTest : public ::testing::Test {
 protected:
  GameResourceTest() : clock_(std::make_shared<testing::FakePolicyClock>()), handler_(new PolicyHandler(clock_)) {
    router_.Listeners().AddListener(&heard_);
  }
  // A poll's message holds its resource, and the resource holds the handler. Emptying the handler
  // drops the policies that would otherwise keep this ring of references alive.
  ~GameResourceTest() override { handler_->Clear(); }

  // Poll dereferences server_, so a test that polls calls this first; tests that look only at
  // policies and operations need no Agent.
  void Start(const std::string& script) {
    install_.Script(script);
    ASSERT_GT(install_.Start(), 0);
    server_ = new AgentServer(install_.OwnPath(), "enUS", "default", TRANSPORT_HTTP_FIRST, "");
  }
  // One run of the game's status poll.
  std::vector<std::string> Poll(const Corvanta::Lock::RefPtr<GameResource>& resource) {
    Corvanta::Lock::RefPtr<Policy> policy = handler_->FindPolicy(resource->gameData->key);
    MessageRunner runner(*server_, router_, stopping_);
    runner.RunMessage(policy->Message());
    // The policy keeps the same message for its next run, so it is reset here; the count of
    // refusals survives the reset.
    policy->Message()->Reset();
    // Takes the recorded events and leaves the list empty, so each poll returns only its own.
    return std::exchange(heard_.calls, {});
  }
  // Plays the part of the policy thread without sending anything: what is due counts as done at
  // the fake clock's present time, which clears its force flag.
  void Settle() {
    std::vector<Corvanta::Lock::RefPtr<Policy>> due;
    handler_->CollectDue(due);
    for (auto& policy : due) policy->Done(clock_->NowUs());
  }
  // The operation must still have a policy in the handler, since the lookup is not checked.
  bool Due(const Corvanta::Lock::RefPtr<Operation>& operation) {
    return handler_->FindPolicy(operation->GetPolicyKey())->force;
  }
  int RequestsTo(const std::string& methodAndPath) { return install_.RequestsEndingWith(methodAndPath); }

  AgentInstall install_;
  testing::LogLines log_;
  // Stands before handler_ because members are built in declaration order and the handler is given
  // the clock.
  std::shared_ptr<testing::FakePolicyClock> clock_;
  Corvanta::Lock::RefPtr<PolicyHandler> handler_;
  Corvanta::Lock::RefPtr<AgentServer> server_;
  AgentEventRouter router_;
  testing::RecordingListener heard_;
  std::atomic<bool> stopping_{false};
};

// With polling disabled there is neither a poll nor a version operation, and a status handed in
// directly is refused; otherwise the constructor sets up both.
TEST_F(GameResourceTest, ANewResourcePollsAndChecksItsVersion) {
  Corvanta::Lock::RefPtr<GameResource> quiet(new GameResource("g0", handler_, true));
  EXPECT_FALSE(handler_->FindPolicy(quiet->gameData->key));
  EXPECT_FALSE(quiet->FindOperation(OP_VERSION));
  Corvanta::Lock::RefPtr<GameData> scratch(new GameData("_TEMPORARY_"));
  scratch->status->installed = true;
  EXPECT_FALSE(quiet->ApplyGameStatus(scratch, {{"install", "/install/j"}}));
  EXPECT_FALSE(quiet->gameData->status->installed);

  Corvanta::Lock::RefPtr<GameResource> game(new GameResource("g1", handler_, false));
  Corvanta::Lock::RefPtr<Policy> poll = handler_->FindPolicy(PolicyKey("game data g1"));
  ASSERT_TRUE(poll);
  // Periods are in microseconds: 60000 ms * 1000 is one minute. The version check below uses
  // 3600000 ms, one hour, and its product needs ull because 3.6e9 does not fit a signed 32-bit
  // int.
  EXPECT_EQ(poll->periodUs, 60000u * 1000);
  EXPECT_EQ(poll->Message()->GetPath(), "/game/g1");
  Corvanta::Lock::RefPtr<Operation> version = game->FindOperation(OP_VERSION);
  ASSERT_TRUE(version);
  EXPECT_EQ(handler_->FindPolicy(version->GetPolicyKey())->periodUs, 3600000ull * 1000);
  EXPECT_TRUE(Due(version));
  EXPECT_TRUE(game->SetLink("/game/g1/x"));
  EXPECT_FALSE(game->SetLink("/game/g1/x"));
  // The poll found before SetLink shows the new address, because the message asks its resource for
  // the link at each call.
  EXPECT_EQ(poll->Message()->GetPath(), "/game/g1/x");
}

TEST_F(GameResourceTest, PolledStatusAndReportedJobs) {
  // The 7 among the operations is no Object; the entries on both sides of it must still be read.
  Start(
      "GET /game/g1 200 {\"playable\": true, \"current_version\": \"1.0\", \"update_method\": \"client update\", "
      "\"operations\": [{\"install\": \"/install/j\"}, 7, {\"repair\": \"/repair/j\"}]}\n"
      "GET /game/g2 404\n");
  Corvanta::Lock::RefPtr<GameResource> game(new GameResource("g1", handler_, false));
  // A new game's version operation is due from the start. Clearing that first lets the check after
  // the poll prove that the change to installed made it due again.
  Settle();
  EXPECT_EQ(Poll(game), std::vector<std::string>{"GameChanged g1"});
  // Becomes true although the reply has no member named "installed".
  EXPECT_TRUE(game->gameData->status->installed);
  EXPECT_EQ(game->gameData->status->current_version, "1.0");
  Corvanta::Lock::RefPtr<Operation> install = game->FindOperation(OP_INSTALL);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->phase.load(), PHASE_ATTACH);
  EXPECT_EQ(install->responseUri, "/install/j");
  EXPECT_TRUE(Due(install)) << "an attached job is followed at once";
  Corvanta::Lock::RefPtr<Operation> repair = game->FindOperation(OP_REPAIR);
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->GetName(), "Ignored");
  EXPECT_TRUE(Due(game->FindOperation(OP_VERSION))) << "a game that became installed checks its version";

  // The same report again changes nothing and makes no other operation.
  Settle();
  EXPECT_TRUE(Poll(game).empty());
  EXPECT_EQ(game->FindOperation(OP_INSTALL).Get(), install.Get());
  EXPECT_EQ(game->FindOperation(OP_REPAIR).Get(), repair.Get());
  EXPECT_FALSE(Due(install));

  // A game that was never installed answers 404: only its first report counts.
  Corvanta::Lock::RefPtr<GameResource> other(new GameResource("g2", handler_, false));
  EXPECT_TRUE(Poll(other).empty());
  // Set by hand as if an earlier poll had found the game, so the same 404 now means a loss and is
  // reported.
  other->gameData->status->installed = true;
  EXPECT_EQ(Poll(other), std::vector<std::string>{"GameRemoved g2"});
  EXPECT_FALSE(other->gameData->status->installed);
  // A 404 is an answer too: the game is known not to be there.
  EXPECT_TRUE(other->gameData->status->statusKnown);
}

// ShouldRetry counts before it compares: the first 400 gives 1 < 2 and is sent again, the second
// gives 2 and ends in an error. The next poll starts from that count, reaches 3 and sends once, so
// the total goes from 2 to 3.
TEST_F(GameResourceTest, OnlyTheFirstRefusalOfThePollIsSentAgain) {
  Start("GET /game/g1 400\n");
  Corvanta::Lock::RefPtr<GameResource> game(new GameResource("g1", handler_, false));
  EXPECT_EQ(Poll(game), std::vector<std::string>{"Error agent 2300"});
  EXPECT_EQ(RequestsTo("GET /game/g1"), 2);
  EXPECT_EQ(Poll(game), std::vector<std::string>{"Error agent 2300"});
  EXPECT_EQ(RequestsTo("GET /game/g1"), 3);
}

// An answer makes the install operation due when it changes the request, with two exceptions in
// the table: an expansion level alone does not, and "force_interrupt" does even when it is false.
TEST_F(GameResourceTest, InstallFormAnswersTable) {
  struct Case {
    const char* name;
    std::vector<const char*> answers;  // entered one after another
    std::vector<bool> triggered;       // after each
  };
  const Case cases[] = {
      {"add a language twice", {R"({"add_language": "deDE"})", R"({"add_language": "deDE"})"}, {true, false}},
      {"expansion level alone", {R"({"expansionLevel": 3})"}, {false}},
      {"force interrupt alone", {R"({"force_interrupt": false})"}, {true}},
      {"eula and directory",
       {R"({"eula": true, "game_dir": "/g"})", R"({"eula": true, "game_dir": "/g"})"},
       {true, false}},
      {"finalized", {R"({"finalized": true, "force_interrupt": true})"}, {true}},
      {"members of another type", {R"({"eula": "yes", "game_dir": 4, "add_language": 1})"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corvanta::Lock::RefPtr<GameResource> game(new GameResource("g1", handler_, true));
    Corvanta::Lock::RefPtr<Operation> install = game->GetOperation(OP_INSTALL, true);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // Removes the due mark left by the operation's creation or by the previous answer, so that
      // Due speaks of this answer alone.
      Settle();
      ParsedData answers;
      json::Reader::Read(c.answers[i], answers.Object());
      game->SubmitInstallForm(answers);
      EXPECT_EQ(Due(install), c.triggered[i]) << i;
    }
    // The next case makes another g1 on the same handler, so the policies of this one have to go
    // first.
    handler_->Clear();
  }

  // No install operation exists here; the answers must reach the request all the same.
  Corvanta::Lock::RefPtr<GameResource> game(new GameResource("g1", handler_, true));
  ParsedData answers;
  json::Reader::Read(R"({"expansionLevel": 3, "add_language": "frFR", "primary_language": "enUS",
        "tome_path": "/media", "tome_torrent": "t.torrent", "selected_locale": "enGB", "shortcut": "s"})",
                     answers.Object());
  game->SubmitInstallForm(answers);
  const LocalRequestInfo& request = *game->gameData->request;
  EXPECT_EQ(request.expansionLevel, 3);
  EXPECT_EQ(request.languages, std::vector<std::string>{"frFR"});
  EXPECT_EQ(request.primary_language, "enUS");
  // Both a path and a torrent were given: the path wins, and tome holds "/media".
  EXPECT_EQ(request.installType, INSTALL_DISK);
  EXPECT_EQ(request.tome, "/media");
  EXPECT_EQ(request.selected_locale, "enGB");
  EXPECT_EQ(request.shortcut, "s");
  ParsedData remove;
  json::Reader::Read(R"({"remove_language": "frFR"})", remove.Object());
  game->SubmitInstallForm(remove);
  // Read through the game again, not through the reference above, so the check holds whether the
  // form changed that request or put another in its place.
  EXPECT_TRUE(game->gameData->request->languages.empty());
}

// Operations made with start false begin attached, except the registration. An uninstall leaves
// the download alone, while a launch cancels it.
TEST_F(GameResourceTest, CancelAndPauseTouchOnlyTheirOperations) {
  Corvanta::Lock::RefPtr<GameResource> game(new GameResource("g1", handler_, true));
  Corvanta::Lock::RefPtr<Operation> install = game->GetOperation(OP_INSTALL, false);
  Corvanta::Lock::RefPtr<Operation> launch = game->GetOperation(OP_GAME_SESSION, false);
  Corvanta::Lock::RefPtr<Operation> backfill = game->GetOperation(OP_BACKFILL, false);
  Corvanta::Lock::RefPtr<Operation> reg = game->GetOperation(OP_REGISTER, false);
  EXPECT_EQ(reg->phase.load(), PHASE_START) << "a registration always starts";
  game->PauseBackfillFor(OP_UNINSTALL);
  EXPECT_EQ(backfill->phase.load(), PHASE_ATTACH);
  game->PauseBackfillFor(OP_GAME_SESSION);
  EXPECT_EQ(backfill->phase.load(), PHASE_CANCEL);
  game->CancelOperations();
  EXPECT_EQ(install->phase.load(), PHASE_CANCEL);
  EXPECT_EQ(launch->phase.load(), PHASE_ATTACH) << "kept on cancel-all";
  EXPECT_EQ(reg->phase.load(), PHASE_CANCEL);
}

}  // namespace
}  // namespace Agent

namespace Agent {
namespace {

// Another thread (the setup program's worker) reads the status while the
// policy thread replaces and changes it; its copy is whole and its own.
TEST(GameDataStatusTest, ACopyTakenWhileThePolicyThreadChangesTheStatusIsWhole) {
  Corvanta::Lock::RefPtr<GameData> data(new GameData("g1"));
  std::atomic<bool> stop{false};
  std::thread policy([&] {
    // Round 0 publishes an empty branch and "/games/0", round 1 "ptr" and "/games/1", so the
    // strings keep changing under the reader.
    for (int i = 0; !stop.load(); ++i) {
      Corvanta::Lock::RefPtr<ServerData> fresh(new ServerData);
      fresh->branch = (i % 2) ? "ptr" : "";
      fresh->install_dir = "/games/" + std::to_string(i);
      data->SetServerData(fresh);
      data->SetInstalled(i % 2 == 0);
      data->SetStatusKnown(i % 3 != 0);
      // Every fifth round, starting with round 0, puts an empty status in place, which is why the
      // reader also accepts an empty install_dir.
      if (i % 5 == 0) data->ReplaceStatus(Corvanta::Lock::RefPtr<ServerData>(new ServerData));
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const Corvanta::Lock::RefPtr<ServerData> copy = data->CopyStatus();
    ASSERT_TRUE(copy);
    // rfind from position 0 can match only at the start, so this is a prefix test; a string caught
    // half written would be likely to fail it.
    EXPECT_TRUE(copy->install_dir.empty() || copy->install_dir.rfind("/games/", 0) == 0);
    EXPECT_TRUE(copy->branch.empty() || copy->branch == "ptr");
  }
  // Has to come before join, as the loop above ends only on this flag.
  stop = true;
  policy.join();
}

}  // namespace
}  // namespace Agent
