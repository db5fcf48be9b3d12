/*
 * Runs the controller one tick at a time against a fake worker and a clock that moves only when a
 * test moves it. A typical test builds a controller with Make, acts on it through the public
 * setters, advances now_, calls Tick and then compares the state, the screen, the elements' texts
 * or the recorded window operations. The order matters, because requests, flags and posted tasks
 * show their effect only on a later tick. Some tests add real threads to check the hand-over
 * between worker and main thread, and others read back the log and the collected analytics
 * requests.
 */
#include "src/BootstrapperGui/GuiController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/url/UrlOpener.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/PlatformHelpers.h"
#include "src/BootstrapperAnalytics/AnalyticsManager.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperAnalytics/testsupport/AnalyticsTestbed.h"
#include "src/BootstrapperGui/testsupport/ControllerFixture.h"
#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/Label.h"
#include "src/ui/LoadScreen.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Settings.h"
#include "src/ui/testsupport/ShippedBundle.h"

namespace Bootstrapper {
namespace {

using testing::FakeBootstrap;
using testing::GuiControllerTest;
using testing::RecordingController;

// One step of a run: something happens, the clock moves, one tick; then the
// state and the screen shown.
struct Step {
  std::function<void(GuiController&)> act;
  // Counted between the act and the tick, so a quit with 999 here is first seen by the controller
  // 999 ms after it was requested.
  uint32_t advanceMs;
  // A plain number and not a UIState, so that a row can also hold a value outside the enum, such
  // as 42.
  int32_t state;
  // Empty as long as no screen has been shown. A state without a screen of its own, such as the
  // shutdown, keeps the name of the last one.
  std::string screen;
};

// The rows pin both delays to the millisecond. In launcher mode the ticks fall at 0, 1499 and 1500
// ms, and only the last shows the bootstrap screen. The quit delay runs from the request and not
// from the tick that notices it: the ticks at 999 and 1000 ms after RequestQuit give state 2 and
// then 7.
TEST_F(GuiControllerTest, TheTickAppliesRequestsFlagsAndDelays) {
  auto error = [](GuiController& c) { c.SetError("CRVQHTBTS00000BB9", "It broke", false); };
  auto finish = [](GuiController& c) { c.SetFinished(); };
  auto quit = [](GuiController& c) { c.RequestQuit(); };
  // The inner lambda copies s, because the outer one's parameter is gone by the time the step
  // runs.
  auto request = [](int32_t s) { return [s](GuiController& c) { c.RequestUIState(s); }; };
  auto nothing = [](GuiController&) {};
  struct Case {
    std::string name;
    bool setupMode;
    std::vector<Step> steps;
  } cases[] = {
      {"setup mode shows the bootstrap screen on the first tick", true, {{nothing, 0, 2, "bootstrap"}}},
      {"launcher mode waits 1500 ms",
       false,
       {{nothing, 0, 0, ""}, {nothing, 1499, 0, ""}, {nothing, 1, 2, "bootstrap"}}},
      {"hold while invisible shows nothing, then finishing shuts down",
       true,
       {{[](GuiController& c) { c.SetHold(); }, 5000, 0, ""}, {finish, 0, 7, ""}}},
      {"an error while invisible goes straight to the error screen, left only by a quit",
       true,
       {{error, 0, 6, "error"}, {finish, 0, 6, "error"}, {quit, 0, 7, "error"}}},
      {"an error on the language screen", true, {{request(1), 0, 1, "language"}, {error, 0, 6, "error"}}},
      {"the finished flag alone does not end the language screen",
       true,
       {{request(1), 0, 1, "language"}, {finish, 0, 1, "language"}, {quit, 0, 7, "language"}}},
      {"nor the interstitial", true, {{request(3), 0, 3, "interstitial"}, {finish, 0, 3, "interstitial"}}},
      {"nor the install form", true, {{request(4), 0, 4, "splash"}, {finish, 0, 4, "splash"}}},
      {"but it ends the bootstrap screen", true, {{nothing, 0, 2, "bootstrap"}, {finish, 0, 7, "bootstrap"}}},
      {"and the install progress", true, {{request(5), 0, 5, "install"}, {finish, 0, 7, "install"}}},
      {"a quit on the bootstrap screen waits 1000 ms",
       true,
       {{nothing, 0, 2, "bootstrap"}, {quit, 999, 2, "bootstrap"}, {nothing, 1, 7, "bootstrap"}}},
      {"an error during that second still wins",
       true,
       {{nothing, 0, 2, "bootstrap"}, {quit, 500, 2, "bootstrap"}, {error, 0, 6, "error"}}},
      {"a quit on the install progress is at once", true, {{request(5), 0, 5, "install"}, {quit, 0, 7, "install"}}},
      {"an unknown state shows nothing and behaves like the language state",
       true,
       {{nothing, 0, 2, "bootstrap"},
        {request(42), 0, 42, "bootstrap"},
        {finish, 0, 42, "bootstrap"},
        {error, 0, 6, "error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.setupMode);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Act, clock, tick must stay in this order: the expected delays in the table are worked out
      // from it.
      c.steps[i].act(*controller_);
      now_ += c.steps[i].advanceMs;
      Tick();
      EXPECT_EQ(controller_->CurrentUIState(), c.steps[i].state);
      EXPECT_EQ(controller_->CurrentScreenName(), c.steps[i].screen);
    }
    controller_.reset();
  }
}

// The worker's request lands while the tick is between reading the request
// and moving on by itself (here from inside the clock the tick reads).
TEST_F(GuiControllerTest, ARequestThatLandsDuringATickIsShownOnTheNext) {
  std::atomic<bool> inject{false};
  // Filled in after construction, since the clock has to be handed to the constructor before there
  // is a controller to point to. The clock does not touch it until inject is set.
  RecordingController* shown = nullptr;
  fake_->setupMode = true;
  controller_ = std::make_unique<RecordingController>(fake_, [&] {
    // The exchange makes this a single request, however often the tick reads the clock.
    if (inject.exchange(false)) shown->RequestUIState(UISTATE_RUNNING_LANGUAGE);
    return now_.load();
  });
  shown = controller_.get();
  // Armed only now that shown is set; earlier, a clock read would go through a null pointer.
  inject = true;
  Tick();
  // The tick still makes its own move to the bootstrap screen. The request that arrived meanwhile
  // must survive that move, and the next tick applies it; clearing the pending request at the end
  // of a tick would lose it.
  EXPECT_EQ(controller_->CurrentUIState(), UISTATE_RUNNING_BOOTSTRAP);
  Tick();
  EXPECT_EQ(controller_->CurrentUIState(), UISTATE_RUNNING_LANGUAGE);
  EXPECT_EQ(controller_->CurrentScreenName(), "language");
}

// Before another copy takes over, the worker has the window taken off the
// screen by the main thread, and waits for it, within its bound.
TEST_F(GuiControllerTest, TheWindowGoesBeforeAHandOverWithinTheBound) {
  Make();
  std::atomic<bool> hidden{false};
  // The call blocks until a tick has hidden the window, so it needs a thread of its own while this
  // one plays the main thread and ticks.
  std::thread worker([&] { hidden = controller_->HideWindowBeforeHandOver(5000); });
  // One tick would not do, as it could run before the worker has asked for anything.
  while (!controller_->Saw("HideWindow")) {
    Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // HideWindow can be recorded before the worker's call has returned, so hidden holds the result
  // only after the join.
  worker.join();
  EXPECT_TRUE(hidden);
  // Without a tick the wait ends at its bound.
  EXPECT_FALSE(controller_->HideWindowBeforeHandOver(50));
}

// Each act comes after the shutdown has begun and must change neither the state nor the screen,
// whether it arrives as a request, as a posted task or as an error.
TEST_F(GuiControllerTest, ShutdownIsFinal) {
  struct Case {
    const char* name;
    std::function<void(GuiController&)> act;
  };
  const Case cases[] = {
      {"a request of the worker", [](GuiController& c) { c.RequestUIState(UISTATE_RUNNING_LANGUAGE); }},
      {"the install-started task posted after it",
       [](GuiController& c) { c.PostTask([&c] { c.RequestUIState(UISTATE_RUNNING_INSTALL_PROGRESS); }); }},
      {"an error", [](GuiController& c) { c.SetError("CRVQHTBTS00000BB9", "It broke", false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& controller = Make();
    Tick();
    controller.SetFinished();
    Tick();
    ASSERT_EQ(controller.CurrentUIState(), UISTATE_SHUTDOWN);
    // Operations up to here belong to the normal run; only those added after the act are examined
    // below.
    const size_t ops = controller.ops.size();
    c.act(controller);
    // More than one tick, because the posted task first has to run before its own request can be
    // taken up.
    Tick(3);
    EXPECT_EQ(controller.CurrentUIState(), UISTATE_SHUTDOWN);
    EXPECT_EQ(controller.CurrentScreenName(), "bootstrap");
    // Showing a screen records "ResizeWindow" with the screen's name, so such an entry would mean
    // a screen came up during the shutdown. Searching backwards from position 0 makes rfind a test
    // for a prefix.
    for (size_t i = ops; i < controller.ops.size(); ++i)
      EXPECT_EQ(controller.ops[i].rfind("ResizeWindow", 0), std::string::npos) << controller.ops[i];
    controller_.reset();
  }
}

TEST_F(GuiControllerTest, AQuitOnTheBootstrapScreenSaysSoAndCancelsTheDownloads) {
  auto& c = Make();
  Tick();
  c.RequestQuit();
  Tick();
  // The clock has not moved since the request, so none of the quit delay has passed and the
  // bootstrap screen is still there to show the closing text.
  EXPECT_EQ(c.CurrentUIState(), UISTATE_RUNNING_BOOTSTRAP);
  EXPECT_EQ(c.StatusText(), LocalizedStrings::Translate("Close_Waiting"));
  EXPECT_TRUE(c.IsQuitRequested());
  // The whole list is compared: the downloads are cancelled once, and RequestExit is not called
  // before the shutdown state.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"CancelAll"}));
}

TEST_F(GuiControllerTest, ShutdownPollsTheWorkerOncePerTickAndIsBounded) {
  auto& c = Make();
  c.SetFinished();
  Tick();
  ASSERT_EQ(c.CurrentUIState(), UISTATE_SHUTDOWN);
  Tick(3);
  // Four ticks have run but there are three calls: the tick that enters the shutdown does not poll
  // yet, and each later one asks once.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"RequestExit", "RequestExit", "RequestExit"}));
  EXPECT_FALSE(c.Saw("Terminate"));
  fake_->running = false;
  Tick();
  EXPECT_TRUE(c.Saw("Terminate"));
  EXPECT_EQ(LogTexts("Main").back(), "Bootstrapper is now ready to shutdown");

  // A worker that never stops does not keep the window open.
  fake_->running = true;
  auto& stuck = Make();
  stuck.SetFinished();
  Tick();
  // The clock stood still since the tick that entered the shutdown, so this tick falls at 4999 ms
  // and the next at 5000 ms. The limit itself already counts as too late.
  now_ += GuiController::kShutdownLimitMs - 1;
  Tick();
  EXPECT_FALSE(stuck.Saw("Terminate"));
  EXPECT_FALSE(stuck.IsWorkerAbandoned());
  now_ += 1;
  Tick();
  EXPECT_TRUE(stuck.Saw("Terminate"));
  EXPECT_TRUE(stuck.IsWorkerAbandoned());
}

TEST_F(GuiControllerTest, EachStateEnteredIsReportedOnceWithItsPageAndStep) {
  StartCollector();
  LoadSettings(true);  // a game map adds the conversion step
  Settings::Instance().hasInterstitial = true;
  {
    // Lives only inside this block, so it is gone before the collected requests are read below.
    qha::analytics::AnalyticsManager manager;
    qha::analytics::SetClientId("client-7");
    qha::analytics::StartSession(false, "enUS", "US", "5", false, true, "qhav");
    auto& c = Make();
    // State 1 is requested twice in a row to show that staying in a state reports nothing. It is
    // requested again after state 2 to show that coming back does report.
    for (int32_t state : {1, 1, 2, 1, 3, 4, 5}) {
      c.RequestUIState(state);
      Tick();
    }
    c.SetError("CRVQHTBTS00000BB9", "It broke", false);
    Tick();
    // No clock step is needed here: the wait after a quit belongs to the bootstrap screen, and
    // from the error screen the next tick shuts down.
    c.RequestQuit();
    Tick();
    ASSERT_EQ(c.CurrentUIState(), UISTATE_SHUTDOWN);
  }
  std::vector<std::string> pages, steps, errors;
  for (const auto& r : collector_->Requests()) {
    // Page views and typed reports arrive mixed in one list. They are sorted by their fields, each
    // group keeping the order of arrival, and a "-" marks a version that the report did not carry.
    if (auto page = r.Field("dp")) pages.push_back(*page);
    if (r.decodedType == "QHAV.BI.BootstrapperInstallReport")
      steps.push_back(r.Field("step").value_or("?") + " " + r.Field("retail_agent_version").value_or("-") + " " +
                      r.Field("beta_agent_version").value_or("-"));
    if (r.decodedType == "QHAV.BI.BootstrapperError") errors.push_back(r.Field("error_type").value_or("?"));
  }
  // The session's own start page, then ours, then the end of the session (state 7).
  EXPECT_EQ(pages,
            (std::vector<std::string>{"%2Fconversion-start%2F", "%2Finstall%2Flanguage-selection%2F",
                                      "%2Finstall%2Flanguage-selection%2F", "%2Finstall%2Fconversion%2Finterstitial%2F",
                                      "%2Finstall%2Fqhav%2F", "%2Finstall%2Flanding%2F", "%2Finstall%2Fqhav%2F",
                                      "%2Fconversion-stop%2F"}));
  // The language pages have no step either, and only the landing step carries the agent versions.
  EXPECT_EQ(steps, (std::vector<std::string>{"install-conversion-interstitial - -", "install-qhav - -",
                                             "install-landing 4242 77", "install-qhav - -"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"bootstrapper error-impression"}));
  const auto main = LogTexts("Main");
  // GetUIStateName gives "Unknown" for state 1. It was requested three times but entered twice,
  // hence 2.
  EXPECT_EQ(std::count(main.begin(), main.end(), "UI State changed to: Unknown"), 2);
  EXPECT_EQ(std::count(main.begin(), main.end(), "UI State changed to: UISTATE_SHUTDOWN"), 1);
}

// Zones 6 and 9 run backwards: zone 6 gives 1.0 at fraction 0 and 0.0 at fraction 1, and zone 9
// gives 0.75 at 0.25. Zones 0 and 12 give 0 and 1 even at fraction 0.5.
TEST_F(GuiControllerTest, ZonesMapFractionsOntoTheirStretchOfTheBar) {
  auto& c = Make();
  struct Case {
    int32_t zone;
    float fraction;
    float progress;
    const char* name;
  } cases[] = {
      {0, 0.5f, 0.0f, "ZONE_NONE"},
      {1, 0.5f, 0.025f, "ZONE_VERSIONCHECK"},
      {3, 0.5f, 0.35f, " ZONE_INSTALLAGENT"},
      {5, 1.0f, 1.0f, "ZONE_UPDATECLIENT"},
      {6, 0.0f, 1.0f, "ZONE_INSTALLCLIENT_DISC_START"},
      {6, 1.0f, 0.0f, "ZONE_INSTALLCLIENT_DISC_START"},
      {8, 0.5f, 0.6f, "ZONE_UPDATECLIENT_DISC"},
      {9, 0.25f, 0.75f, "ZONE_INSTALLCLIENT_WEB_START"},
      {11, 0.5f, 0.95f, "ZONE_UPDATECLIENT_WEB"},
      {12, 0.5f, 1.0f, "ZONE_DONE"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.zone);
    c.SetProgress(k.zone, k.fraction);
    EXPECT_EQ(c.GetProgressZone(), k.zone);
    EXPECT_NEAR(c.Progress(), k.progress, 1e-6);
    // Compares the characters, since GetZoneName returns a C string and EXPECT_EQ would compare
    // the pointers.
    EXPECT_STREQ(GuiController::GetZoneName(k.zone), k.name);
  }
  // 13 and -1 lie just outside the enum's range of 0 to 12.
  EXPECT_STREQ(GuiController::GetZoneName(13), "Unknown");
  EXPECT_STREQ(GuiController::GetZoneName(-1), "Unknown");
  EXPECT_STREQ(GuiController::GetUIStateName(1), "Unknown");
  EXPECT_STREQ(GuiController::GetUIStateName(5), "UISTATE_RUNNING_INSTALL_PROGRESS");
  // A zone change is logged once; the same zone again is not.
  const auto main = LogTexts("Main");
  // The table reports zone 6 twice in a row, with fractions 0 and 1, and that must leave a single
  // line in the log.
  EXPECT_EQ(std::count(main.begin(), main.end(), "Progress zone changed to: ZONE_INSTALLCLIENT_DISC_START"), 1);
}

// Zone 2 appears with three different texts: its own, the waiting text once the flag is set, and
// the closing text once a quit is added on top of both. Zones 0, 6 and 9 have no text and leave
// the line empty.
TEST_F(GuiControllerTest, TheStatusLineFollowsQuitThenWaitingThenTheZone) {
  struct Case {
    int32_t zone;
    bool waiting;
    bool quit;
    std::string expected;
  } cases[] = {
      {2, false, false, LocalizedStrings::Translate("Downloading_Setup")},
      {4, false, false, LocalizedStrings::Translate("Updating_Agent")},
      {12, false, false, LocalizedStrings::Translate("Launching_Client")},
      {6, false, false, ""},
      {9, false, false, ""},
      {0, false, false, ""},
      {2, true, false, LocalizedStrings::Translate("Updating_Wait")},
      {2, true, true, LocalizedStrings::Translate("Close_Waiting")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expected);
    auto& c = Make();
    // A fresh controller for each row, because this first text is there only until a tick replaces
    // it.
    EXPECT_EQ(c.StatusText(), LocalizedStrings::Translate("Initializing"));
    c.SetProgress(k.zone, 0);
    c.SetWaitingForUpdate(k.waiting);
    if (k.quit) c.RequestQuit();
    Tick();
    EXPECT_EQ(c.StatusText(), k.expected);
  }
}

TEST_F(GuiControllerTest, TheInstallScreenShowsPercentZoneAndLaunching) {
  auto& c = Make();
  // The worker reports the client's download before the screen opens: the
  // screen shows that progress, not a reset one, until the next report.
  c.SetProgress(10, 0.5f);
  c.RequestUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
  Tick();
  EXPECT_EQ(c.GetProgressZone(), ZONE_INSTALLCLIENT_WEB);
  Tick();
  // The reference stays good over the ticks below, because a screen is loaded once and then kept.
  auto& bar = Element<ui::Progress>("install", "install_progress");
  // Zone 10 at fraction 0.5 lies at 0.45 of the whole bar, which the text shows as 45%.
  EXPECT_NEAR(bar.value, 0.45, 1e-6);
  EXPECT_EQ(Element<ui::Label>("install", "install_progress_text").text, "Installing: 45%");
  EXPECT_EQ(Element<ui::Label>("install", "install_zone_text").text, LocalizedStrings::Translate("Installing_Client"));
  EXPECT_TRUE(bar.visible);

  // In the last zone the bar disappears and the launching text takes the place of the percentage,
  // although the reported fraction is 0.
  c.SetProgress(12, 0);
  Tick();
  EXPECT_FALSE(bar.visible);
  EXPECT_EQ(Element<ui::Label>("install", "install_zone_text").text, "");
  EXPECT_EQ(Element<ui::Label>("install", "install_progress_text").text,
            LocalizedStrings::Translate("Launching_Client"));
}

TEST_F(GuiControllerTest, ABusyMutexSkipsTheDisplayButNotTheTick) {
  auto& c = Make();
  c.RequestUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
  Tick();
  c.SetProgress(10, 0.5f);
  const int refreshes = c.refreshes;
  // A handshake: the main thread goes on only once the mutex is really held, and the worker keeps
  // it until release is set. The worker also unlocks it itself, as a mutex must be unlocked by the
  // thread that locked it.
  std::atomic<bool> held{false}, release{false};
  std::thread worker([&] {
    c.Mutex().lock();
    held = true;
    while (!release) std::this_thread::yield();
    c.Mutex().unlock();
  });
  while (!held) std::this_thread::yield();
  // Works while the mutex is held because the finished flag is atomic. A setter that takes the
  // mutex, such as SetProgress, would wait here for ever, since release is set further down on
  // this same thread.
  c.SetFinished();
  Tick();  // must not wait for the worker
  EXPECT_EQ(c.CurrentUIState(), UISTATE_SHUTDOWN);
  EXPECT_EQ(c.refreshes, refreshes);
  // The text is still the one from before the report; zone 10 at 0.5 would have made it 45%.
  EXPECT_EQ(Element<ui::Label>("install", "install_progress_text").text, "Installing: 0%");
  release = true;
  worker.join();
  fake_->running = false;
  Tick();
  // With the mutex free again, the tick refreshes the window even though the controller is already
  // shutting down.
  EXPECT_EQ(c.refreshes, refreshes + 1);
}

TEST_F(GuiControllerTest, TasksFromManyThreadsRunOnTheTickInTheirOrder) {
  auto& c = Make();
  constexpr int kThreads = 4, kTasks = 200;
  // Needs no lock: the tasks that write to it all run on the ticking thread, and the posting
  // threads only capture a reference.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the thread is already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        c.PostTask([&seen, t, i] { seen[t].push_back(i); });
        c.PostTask(nullptr);  // skipped
        // The worker's setters race the tick as well.
        c.SetProgress(1 + i % 11, 0.5f);
        c.SetWaitingForUpdate(i % 2);
        (void)c.IsQuitRequested();
      }
      ++done;
    });
  }
  while (done < kThreads) Tick();
  for (auto& thread : threads) thread.join();
  // Picks up tasks that were posted after the loop's last tick had taken its batch.
  Tick();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kTasks));
    // Order is promised for the tasks of one thread only, so each thread has its own list and
    // nothing is checked between threads.
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
  }
  // A task posted by a task waits for the next tick.
  int runs = 0;
  c.PostTask([&] { c.PostTask([&] { ++runs; }); });
  Tick();
  EXPECT_EQ(runs, 0);
  Tick();
  EXPECT_EQ(runs, 1);
}

TEST_F(GuiControllerTest, ScreensAreLoadedOnceAndPreparedWhenShown) {
  auto& c = Make();
  EXPECT_EQ(c.GetScreen("bootstrap"), c.GetScreen("bootstrap"));
  c.RequestUIState(UISTATE_RUNNING_LANGUAGE);
  Tick();
  // The language screen opens with a choice already marked, without any click.
  EXPECT_TRUE(Element<ui::Selectable>("language", "enUS").selected);
  EXPECT_FALSE(Element<ui::Selectable>("language", "deDE").selected);
  for (const char* screen : {"language", "bootstrap", "interstitial", "splash", "install", "error"}) {
    // Calls ShowScreen directly, so each layout is checked without passing through the states that
    // lead to it.
    c.ShowScreen(screen);
    EXPECT_EQ(c.ops.back(), std::string("ResizeWindow ") + screen);
    // The window has no title bar: its own close and minimize buttons are its only ones.
    for (const char* id : {"win_close_button", "win_minimize_button"})
      EXPECT_TRUE(Screen(screen).FindLayer(id)->visible) << screen << " " << id;
  }
}

TEST_F(GuiControllerTest, TheUninstallNoticeIsForTheKoreanLocaleOnly) {
  struct Code {
    const char* code;
    // A longer and a shorter code are included, so that a comparison of prefixes in either
    // direction would fail.
    bool korean;
  } codes[] = {{"koKR", true}, {"KOKR", true}, {"kokr", true}, {"koKRx", false}, {"koK", false}, {"enUS", false}};
  for (const auto& k : codes) EXPECT_EQ(GuiController::IsKoreanLocale(k.code), k.korean) << k.code;

  for (const auto& [locale, shown] : {std::pair<const char*, bool>{"koKR", true}, {"enUS", false}}) {
    SCOPED_TRACE(locale);
    // Set before Make, so that the controller and its screens are built under this locale.
    LocalizedStrings::SetLocale(locale);
    // Stops the test if the locale did not take, as the visibility checked below would then prove
    // nothing.
    ASSERT_EQ(LocalizedStrings::GetCurrentLocale(), locale);
    Make().ShowScreen("splash");
    for (const char* id :
         {"uninstall_instructions_header", "uninstall_instructions_border", "uninstall_instructions_description"})
      EXPECT_EQ(Screen("splash").FindLayer(id)->visible, shown) << id;
    if (shown) {
      EXPECT_EQ(Element<ui::Label>("splash", "uninstall_instructions_description").text,
                LocalizedStrings::Translate("Uninstall_Description_OSX"));
    }
    controller_.reset();
  }
}

TEST_F(GuiControllerTest, TheSpaceNoteIsForSetupModeOnly) {
  for (bool setup : {true, false}) {
    Make(setup).ShowScreen("splash");
    EXPECT_EQ(Screen("splash").FindLayer("game_required_space_description")->visible, setup);
    controller_.reset();
  }
}

TEST_F(GuiControllerTest, TextsResolveThroughTheResourceMapThenTheTable) {
  Settings::Instance().resourceMap["loop_a"] = "{loop_b}";
  Settings::Instance().resourceMap["loop_b"] = "{loop_a}";
  // Needs two lookups: "{chained}" gives "{logo}", which in turn gives the file name.
  Settings::Instance().resourceMap["chained"] = "{logo}";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{logo}", "logo_quillhaven.png"},
      {"{chained}", "logo_quillhaven.png"},
      {"{Button_Install}", LocalizedStrings::Translate("Button_Install")},
      {"{No_Such_Key}", "{No_Such_Key}"},
      {"{}", "{}"},
      {"{x", "{x"},
      {"plain.png", "plain.png"},
      {"{loop_a}", "{loop_a}"},  // a loop in the map ends in the table's answer for the last name
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const std::string got = GuiController::ResolveText(k.text);
    // Either name is accepted, because the result depends on how many hops are allowed: one hop
    // from loop_a gives "{loop_b}", two give "{loop_a}" again.
    if (k.text == "{loop_a}") {
      EXPECT_TRUE(got == "{loop_a}" || got == "{loop_b}") << got;
    } else {
      EXPECT_EQ(got, k.expected);
    }
  }
}

TEST_F(GuiControllerTest, AnErrorWithTheAlertFlagShowsTheAlertThenClosesTheWindow) {
  auto& c = Make();
  c.SetError("CRVQHTBTS00000BB9", "It broke", true);
  Tick();
  ASSERT_EQ(c.CurrentUIState(), UISTATE_RUNNING_ERROR);
  const auto alert = std::find(c.ops.begin(), c.ops.end(), "ShowAlert");
  // Both assertions guard the dereference below: the alert must have been recorded, and something
  // must follow it.
  ASSERT_NE(alert, c.ops.end());
  ASSERT_NE(alert + 1, c.ops.end());
  // The very next operation, so nothing else happens to the window between the alert and its
  // closing.
  EXPECT_EQ(*(alert + 1), "CloseWindow");
  EXPECT_TRUE(c.Saw("ShowError"));  // the display writes the message on the error screen
  EXPECT_EQ(c.ErrorMessage(), "It broke");
}

}  // namespace
}  // namespace Bootstrapper
