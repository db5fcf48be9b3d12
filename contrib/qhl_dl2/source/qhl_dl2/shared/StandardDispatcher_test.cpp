/*
 * Covers the dispatcher's queue order, its blocking wait and its shutdown, and the ordering of
 * TimerList. The tests with a second thread synchronise through the dispatcher itself or by
 * waiting until the runner is blocked, not through fixed sleeps.
 */
#include "qhl_dl2/shared/StandardDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "qhl_dl2/shared/TimerList.h"

namespace qhl {
namespace {

TEST(StandardDispatcherTest, RunsActionsInPostOrder) {
  StandardDispatcher dispatcher;
  std::string order;
  for (char c : std::string("ABC")) EXPECT_TRUE(dispatcher.Post(MakeAction([&order, c] { order += c; })));
  while (dispatcher.Poll()) {
  }
  EXPECT_EQ(order, "ABC");
}

TEST(StandardDispatcherTest, RunOnceWaitsForAPostFromAnotherThread) {
  auto dispatcher = std::make_shared<StandardDispatcher>();
  std::atomic<bool> ran{false};
  // The test thread is the runner, so its id is taken here, before the poster starts and needs it.
  const pid_t runner = Corvanta::Threads::testing::CurrentThreadId();
  std::thread poster([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(runner));  // RunOnce is waiting
    dispatcher->Post(MakeAction([&] { ran = true; }));
  });
  EXPECT_TRUE(dispatcher->RunOnce());
  EXPECT_TRUE(ran);
  poster.join();
}

TEST(StandardDispatcherTest, ShutdownDropsQueuedActionsAndRefusesNewOnes) {
  StandardDispatcher dispatcher;
  auto token = std::make_shared<int>(0);
  bool ran = false;
  dispatcher.Post(MakeAction([token, &ran] { ran = true; }));
  dispatcher.Shutdown();
  // Shutdown releases the dropped actions before it returns, so the captured token is already
  // gone.
  EXPECT_EQ(token.use_count(), 1);  // dropped unrun

  Action refused = MakeAction([&ran] { ran = true; });
  // std::move is only a cast; Post returns false before it moves anything out of the handle.
  EXPECT_FALSE(dispatcher.Post(std::move(refused)));
  EXPECT_TRUE(refused);  // still the caller's
  // Does not block, because the shutdown flag alone satisfies the wait.
  EXPECT_FALSE(dispatcher.RunOnce());
  EXPECT_FALSE(dispatcher.Poll());
  EXPECT_FALSE(ran);
}

TEST(StandardDispatcherTest, ShutdownAndWaitReturnsOnceTheRunnerHasSeenIt) {
  auto dispatcher = std::make_shared<StandardDispatcher>();
  std::atomic<int> steps{0};
  std::thread runner([&] {
    while (dispatcher->RunOnce()) ++steps;
  });
  dispatcher->Post(MakeAction([] {}));
  // Needs a runner that keeps calling RunOnce: the stopped flag is set only when a run finds the
  // queue empty after shutdown.
  dispatcher->ShutdownAndWait();  // the blocked runner wakes and stops
  runner.join();
  // The posted action either ran before the shutdown or was dropped by it, so both 0 and 1 are
  // valid.
  EXPECT_LE(steps.load(), 1);
}

TEST(TimerListTest, KeepsTimeOrderAndInsertionOrderForEqualTimes) {
  TimerList list;
  std::string order;
  // Insert's result tells whether the new entry became the first: 30 and then 10 do, while both
  // 20s and the second 10 land behind an earlier entry.
  auto add = [&](TimePoint t, char c) { return list.Insert(t, MakeAction([&order, c] { order += c; })); };
  EXPECT_TRUE(add(30, 'c'));
  EXPECT_TRUE(add(10, 'a'));
  EXPECT_FALSE(add(20, 'b'));
  EXPECT_FALSE(add(20, 'B'));
  EXPECT_FALSE(add(10, 'A'));
  // The due time is inclusive: an entry for 10 is not due at 9 but is due at 10.
  EXPECT_FALSE(list.IsFirstDue(9));
  EXPECT_TRUE(list.IsFirstDue(10));
  while (!list.Empty()) list.TakeFirst().Invoke();
  EXPECT_EQ(order, "aAbBc");
}

}  // namespace
}  // namespace qhl
