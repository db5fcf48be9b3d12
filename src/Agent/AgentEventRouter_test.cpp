/*
 * Feeds reports to a router and compares what listeners and install contexts hear with lists of
 * expected strings. Two tables cover the plain forwarding rules and the completion of the first
 * games list, with a new router for each row. Two further tests keep one router over several
 * steps, to check context registration and listeners that change during a notification.
 */
#include "src/Agent/AgentEventRouter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/Agent/testsupport/RecordingListener.h"

namespace Agent {
namespace {

using testing::RecordingListener;

// Logs each callback as a short string, so that both the calls and their order can be compared;
// the remaining getters return fixed values.
class RecordingContext : public InstallContext {
 public:
  explicit RecordingContext(std::string uid) : uid_(std::move(uid)) {}
  std::string GetUid() override { return uid_; }
  std::string GetPatchUrl() override { return ""; }
  std::string GetProduct() override { return ""; }
  std::string GetDataset() override { return ""; }
  std::string GetExtra() override { return ""; }
  InstallType GetInstallType() override { return INSTALL_TORRENT; }
  void OnInstallFormRequest(const Corvanta::Lock::RefPtr<InstallForm>& form) override {
    calls.push_back(std::string("FormRequest ") + (form->finalized ? "final" : "open"));
  }
  void OnInstallNotStarted() override { calls.push_back("NotStarted"); }
  void OnInstallStarted() override { calls.push_back("Started"); }
  void OnRegistered() override { calls.push_back("Registered"); }

  std::vector<std::string> calls;

 private:
  std::string uid_;
};

using Report = std::function<void(AgentEvents&)>;

// A new router and listener per report keep the games-list state of one case out of the next.
std::vector<std::string> Heard(const Report& report) {
  AgentEventRouter router;
  RecordingListener listener;
  router.Listeners().AddListener(&listener);
  report(router);
  return listener.calls;
}

TEST(AgentEventRouterTest, WhatListenersHear) {
  struct Case {
    const char* name;
    Report report;
    std::vector<std::string> heard;
  };
  Corvanta::Lock::RefPtr<InstallProgressInfo> progress(new InstallProgressInfo);
  progress->state = 1001;
  const std::vector<Case> cases = {
      {"error of the client is passed on",
       [](AgentEvents& e) {
         e.OnError({"quillhaven", 2100, {}, "", true});
       },
       {"Error quillhaven 2100"}},
      {"game changed of the client is passed on",
       [](AgentEvents& e) { e.OnGameChanged("client", Corvanta::Lock::RefPtr<GameData>(new GameData("client"))); },
       {"GameChanged client"}},
      {"update completed of the product",
       [](AgentEvents& e) { e.OnUpdateCompleted("quillhaven", "2.1", true); },
       {"ClientUpdateCompleted quillhaven 2.1"}},
      {"update completed of the client uid", [](AgentEvents& e) { e.OnUpdateCompleted("client", "2.1", true); }, {}},
      {"update completed of a game",
       [](AgentEvents& e) { e.OnUpdateCompleted("g1", "2.1", false); },
       {"UpdateCompleted g1 update"}},
      {"install blocked, product update", [](AgentEvents& e) { e.OnInstallBlocked("quillhaven", false); }, {}},
      {"install blocked, product install",
       [](AgentEvents& e) { e.OnInstallBlocked("quillhaven", true); },
       {"InstallBlocked quillhaven fresh"}},
      {"install blocked, game update",
       [](AgentEvents& e) { e.OnInstallBlocked("g1", false); },
       {"InstallBlocked g1 update"}},
      {"hidden for the client",
       [](AgentEvents& e) {
         // Seven reports for each of the two uids, so fourteen calls that must all stay unheard.
         for (const char* uid : {"quillhaven", "client"}) {
           e.OnPlayableChanged(uid);
           e.OnVersion(uid, "1");
           e.OnUpdateStarted(uid, true);
           e.OnUpdateWaiting(uid);
           e.OnUpdateWaitingEnded(uid);
           e.OnBackfillStarted(uid);
           e.OnBackfillCompleted(uid);
         }
       },
       {}},
      {"the same for a game",
       [](AgentEvents& e) {
         e.OnPlayableChanged("g1");
         e.OnVersion("g1", "1.2");
         e.OnUpdateStarted("g1", true);
         e.OnUpdateWaiting("g1");
         e.OnUpdateWaitingEnded("g1");
         e.OnBackfillStarted("g1");
         e.OnBackfillCompleted("g1");
       },
       {"PlayableChanged g1", "Version g1 1.2", "UpdateStarted g1 fresh", "UpdateWaiting g1", "UpdateWaitingEnded g1",
        "BackfillStarted g1", "BackfillCompleted g1"}},
      {"progress by kind",
       [progress](AgentEvents& e) {
         // The same progress object goes out twice; the backfill flag alone decides which callback
         // gets it.
         e.OnProgress("g1", progress, false);
         e.OnProgress("g1", progress, true);
       },
       {"InstallProgress g1 1001", "BackfillProgress g1 1001"}},
      {"status, cleared error, operation status, removal",
       [](AgentEvents& e) {
         e.OnStatus("g1", 1008);
         e.OnErrorCleared("g1", 2200);
         // The expected "10/1" is the operation type and the status as numbers.
         e.OnOperationStatus("g1", OP_REGISTER, OPERATION_RUNNING);
         e.OnGameRemoved("g1");
       },
       {"Status g1 1008", "ErrorCleared g1 2200", "OperationStatus g1 10/1", "GameRemoved g1"}},
      {"a form request without a context reaches nobody",
       [](AgentEvents& e) { e.OnInstallFormRequest("g1", Corvanta::Lock::RefPtr<InstallForm>(new InstallForm)); },
       {}},
      {"an install that did not start, without a context, is an error",
       [](AgentEvents& e) { e.OnInstallNotStarted("g1"); },
       {"Error g1 2304"}},
      {"form accepted reaches listeners",
       [](AgentEvents& e) { e.OnInstallFormAccepted("g1"); },
       {"InstallFormAccepted g1"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message. EXPECT_EQ does not stop the loop, so the remaining
    // rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Heard(c.report), c.heard);
  }
}

TEST(AgentEventRouterTest, GameListCompletionTable) {
  struct Case {
    const char* name;
    Report report;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"empty first list", [](AgentEvents& e) { e.OnGameList({}); }, {"GameList ", "GameListComplete"}},
      {"only the product",
       [](AgentEvents& e) { e.OnGameList({"quillhaven"}); },
       {"GameList quillhaven,", "GameListComplete"}},
      {"completes when the last game reports",
       [](AgentEvents& e) {
         // After the list g1 and g2 are pending, while the product is not tracked. The report of
         // g1 leaves g2 open, the product's is ignored, and the first one of g2 completes the
         // list. The repeated g2 report must not bring a second notice.
         e.OnGameList({"g1", "quillhaven", "g2"});
         e.OnGameStatusReported("g1");
         e.OnGameStatusReported("quillhaven");
         e.OnGameStatusReported("g2");
         e.OnGameStatusReported("g2");
       },
       {"GameList g1,quillhaven,g2,", "GameListComplete"}},
      {"a status before the first list does not hold it back",
       [](AgentEvents& e) {
         // The early report stores g1 as true, and the list that follows keeps that value and
         // completes at once.
         e.OnGameStatusReported("g1");
         e.OnGameList({"g1"});
       },
       {"GameList g1,", "GameListComplete"}},
      {"games of later lists are not tracked",
       [](AgentEvents& e) {
         // The first list alone decides what is awaited, here g1. So g1's report completes it
         // although g2 never reports, and the list with g3 is passed on without another
         // completion.
         e.OnGameList({"g1"});
         e.OnGameList({"g1", "g2"});
         e.OnGameStatusReported("g1");
         e.OnGameList({"g3"});
       },
       {"GameList g1,", "GameList g1,g2,", "GameListComplete", "GameList g3,"}},
      {"a game that never reports holds it back",
       [](AgentEvents& e) {
         // g2 stays pending, so no completion may be heard.
         e.OnGameList({"g1", "g2"});
         e.OnGameStatusReported("g1");
       },
       {"GameList g1,g2,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Heard(c.report), c.heard);
  }
}

TEST(AgentEventRouterTest, InstallContextGetsFormTrafficFirst) {
  AgentEventRouter router;
  RecordingListener listener;
  router.Listeners().AddListener(&listener);
  RecordingContext context("g1");
  ASSERT_TRUE(router.RegisterInstallContext(&context));
  RecordingContext second("g1");
  // A second context for the same uid is refused, and the first goes on receiving the reports.
  EXPECT_FALSE(router.RegisterInstallContext(&second));

  Corvanta::Lock::RefPtr<InstallForm> form(new InstallForm);
  form->finalized = true;
  router.OnInstallFormRequest("g1", form);
  // No context is registered for g2, so this form must leave no trace in either log.
  router.OnInstallFormRequest("g2", form);
  router.OnInstallFormAccepted("g1");
  router.OnInstallNotStarted("g1");
  // The accepted form appears in both logs. The install that did not start is in the context's log
  // alone, since a registered context keeps it from becoming an error for the listeners.
  EXPECT_EQ(context.calls, (std::vector<std::string>{"FormRequest final", "Started", "NotStarted"}));
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"InstallFormAccepted g1"}));

  router.UnregisterInstallContext("g1");
  // With the context gone the form is dropped, so its log stays at three entries.
  router.OnInstallFormRequest("g1", form);
  EXPECT_EQ(context.calls.size(), 3u);
}

// A listener may remove itself or add another while it is being called; the
// pass goes over the listeners of its start.
TEST(AgentEventRouterTest, ListenersChangingDuringANotification) {
  AgentEventRouter router;
  RecordingListener first, late;
  struct Remover : RecordingListener {
    AgentEventRouter* router = nullptr;
    RecordingListener* late = nullptr;
    void OnGameRemoved(const std::string& uid) override {
      // Records the call through the base class first, then takes itself off the list and puts
      // late on it, all while the router is still notifying.
      RecordingListener::OnGameRemoved(uid);
      router->Listeners().RemoveListener(this);
      router->Listeners().AddListener(late);
    }
  } remover;
  remover.router = &router;
  remover.late = &late;
  // The remover is registered ahead of first, so it drops out while first is still waiting for its
  // turn. This shows that a removal does not make the pass skip the next listener.
  router.Listeners().AddListener(&remover);
  router.Listeners().AddListener(&first);
  router.OnGameRemoved("g1");
  // The second pass uses the changed list: the remover is no longer called, and late, added during
  // the first pass, hears its first report.
  router.OnGameRemoved("g2");
  EXPECT_EQ(remover.calls, (std::vector<std::string>{"GameRemoved g1"}));
  EXPECT_EQ(first.calls, (std::vector<std::string>{"GameRemoved g1", "GameRemoved g2"}));
  EXPECT_EQ(late.calls, (std::vector<std::string>{"GameRemoved g2"}));
}

}  // namespace
}  // namespace Agent
