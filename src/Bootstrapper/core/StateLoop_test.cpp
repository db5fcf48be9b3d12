/*
 * Drives real StateLoop objects with small handlers that request the next state, the way control
 * passes from one state to another. Run blocks the test's thread, so each test needs its own way
 * out: the exiting state, an exception, the quit function or a second thread. What was entered,
 * counted or thrown is checked after Run has ended.
 */
#include "src/Bootstrapper/core/StateLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/Bootstrapper/BootstrapperException.h"

namespace Bootstrapper {
namespace {

TEST(StateLoop, NamesOfTheStates) {
  EXPECT_STREQ(GetStateName(-1), "STATE_INVALID_PROGRESS_STATE");
  EXPECT_STREQ(GetStateName(0), "STATE_CHECK_ENVIRONMENT");
  EXPECT_STREQ(GetStateName(9), "STATE_CHECK_UNREGISTERED_CLIENT");
  // 13 is the last state with a name; 14 is the first value past the table.
  EXPECT_STREQ(GetStateName(13), "STATE_EXITING");
  EXPECT_STREQ(GetStateName(14), "Unknown");
  EXPECT_STREQ(GetStateName(-2), "Unknown");
}

TEST(StateLoop, HandlersRunInTheOrderTheyAskFor) {
  StateLoop loop;
  std::vector<std::string> entered;
  loop.SetHandler(STATE_CHECK_ENVIRONMENT, [&] { loop.RequestState(STATE_UPDATE_BOOTSTRAPPER); });
  loop.SetHandler(STATE_UPDATE_BOOTSTRAPPER, [&] { loop.RequestState(STATE_EXITING); });
  loop.RequestState(STATE_CHECK_ENVIRONMENT);
  // The hook is called for the exiting state too, so it appears in the list although it has no
  // handler.
  loop.Run([] { return false; }, {}, [&](int32_t, const char* name) { entered.push_back(name); });
  EXPECT_EQ(entered,
            (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER", "STATE_EXITING"}));
  EXPECT_EQ(loop.CurrentState(), STATE_EXITING);
}

// A request names a state to enter, also the one the loop is in: a handler
// (or a recovery) that asks for its own state again gets another pass.
TEST(StateLoop, AskingForTheCurrentStateRunsItAgain) {
  StateLoop loop;
  int passes = 0;
  loop.SetHandler(STATE_UPDATE_BOOTSTRAPPER,
                  [&] { loop.RequestState(++passes < 3 ? STATE_UPDATE_BOOTSTRAPPER : STATE_EXITING); });
  loop.RequestState(STATE_UPDATE_BOOTSTRAPPER);
  // If a repeated request were ignored, the loop would wait without end; the limit turns that into
  // a failed count.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  loop.Run([&] { return std::chrono::steady_clock::now() > limit; }, {}, {});
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(loop.CurrentState(), STATE_EXITING);
}

TEST(StateLoop, ErrorsGoToTheHandlerWhichMayRecoverOrEndTheRun) {
  StateLoop loop;
  int raised = 0;
  loop.SetHandler(STATE_CHECK_CLIENT, [&] {
    ++raised;
    // The first throw carries 41, which is recovered from, and each later one carries 42.
    throw BootstrapperException(raised == 1 ? 41 : 42, {});
  });
  // Recovery leads back to the failing state, which produces the second error.
  loop.SetHandler(STATE_LAUNCH_CLIENT, [&] { loop.RequestState(STATE_CHECK_CLIENT); });
  loop.RequestState(STATE_CHECK_CLIENT);
  std::vector<int32_t> handled;
  try {
    loop.Run([] { return false; },
             [&](const BootstrapperException& error) {
               handled.push_back(error.code);
               // A bare `throw` works here because Run calls this function inside its catch block,
               // where the error is still being handled.
               if (error.code == 42) throw;
               loop.RequestState(STATE_LAUNCH_CLIENT);
             },
             {});
    ADD_FAILURE() << "the second error should end the run";
  } catch (const BootstrapperException& error) {
    EXPECT_EQ(error.code, 42);
  }
  EXPECT_EQ(handled, (std::vector<int32_t>{41, 42}));
}

TEST(StateLoop, AStateOutsideTheTableEndsTheRun) {
  StateLoop loop;
  // 27 has neither a handler nor a name, so the message ends in "Unknown".
  loop.RequestState(27);
  try {
    loop.Run([] { return false; }, {}, {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Invalid transition to state: Unknown");
  }
}

TEST(StateLoop, WaitingForAnotherThreadSleepsInsteadOfSpinning) {
  StateLoop loop;
  std::atomic<int> checks{0};
  // Set on the loop's thread and read on the other, hence atomic.
  std::atomic<bool> languageShown{false};
  loop.SetHandler(STATE_SELECT_LANGUAGE, [&] { languageShown = true; });
  loop.SetHandler(STATE_CHECK_ENVIRONMENT, [&] { loop.RequestState(STATE_EXITING); });
  loop.RequestState(STATE_SELECT_LANGUAGE);
  std::thread window([&] {
    // Bounds the wait for the language state; after it the thread still makes its request, so Run
    // can end.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!languageShown && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The user takes a while to pick a language; the time is what the count of
    // checks below is measured over, so it cannot be an event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This request comes from another thread and must wake the sleeping loop.
    loop.RequestState(STATE_CHECK_ENVIRONMENT);
  });
  loop.Run(
      [&] {
        // Counts loop turns: with waits of up to 100 ms, a pause of 300 ms needs only a few, far
        // below the limit checked at the end.
        ++checks;
        return false;
      },
      {}, {});
  // A std::thread still joinable when destroyed ends the program, and this one uses the test's
  // locals by reference.
  window.join();
  EXPECT_EQ(loop.CurrentState(), STATE_EXITING);
  // A loop that polled without waiting would have checked many thousands of times.
  EXPECT_LT(checks.load(), 100);
}

TEST(StateLoop, QuitEndsTheLoop) {
  StateLoop loop;
  std::atomic<bool> quit{false};
  // The handler requests nothing further, so only `quit` can end the run, and the current state
  // stays the last one entered.
  loop.SetHandler(STATE_SELECT_LANGUAGE, [&] { quit = true; });
  loop.RequestState(STATE_SELECT_LANGUAGE);
  loop.Run([&] { return quit.load(); }, {}, {});
  EXPECT_EQ(loop.CurrentState(), STATE_SELECT_LANGUAGE);
}

}  // namespace
}  // namespace Bootstrapper
