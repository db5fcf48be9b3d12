/*
 * Checks the lifetime rules of actions and of the block cache behind them: a callable runs once
 * across all handles, its state dies with the last handle, and a free list lives as long as a
 * block needs it. Several tests capture a shared_ptr token as a probe, whose use count returns to
 * 1 once the callable's state is destroyed.
 */
#include "qhl_dl2/shared/Action.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace qhl {
namespace {

TEST(ActionTest, InvokedTwiceRunsOnce) {
  int runs = 0;
  Action action = MakeAction([&] { ++runs; });
  // Both handles share one block and its `done` flag, so running through either one counts for
  // both.
  Action copy = action;
  action.Invoke();
  copy.Invoke();
  action.Invoke();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(copy.HasRun());
}

TEST(ActionTest, NeverInvokedDestroysStateWithoutRunning) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    Action action = MakeAction([token, &ran] { ran = true; });
    Action copy = action;
    Action moved = std::move(copy);
    EXPECT_FALSE(copy);
    // One reference is the test's and one is the callable's; copying an action raises the block's
    // count, not the token's.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ActionTest, LastReferenceMayDropOnAnotherThread) {
  auto token = std::make_shared<int>(0);
  std::vector<Action> copies;
  {
    Action action = MakeAction([token] {});
    for (int i = 0; i < 8; ++i) copies.push_back(action);
  }
  std::vector<std::thread> threads;
  // Each move empties the vector's entry, and the original handle is already gone, so whichever
  // thread resets last destroys the state.
  for (auto& c : copies) threads.emplace_back([a = std::move(c)]() mutable { a.Reset(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ActionTest, EmplacedCallableLivesInsideTheAction) {
  struct Result {
    int* out;
    int value = 0;
    void operator()() { *out = value; }
  };
  int seen = 0;
  Action action;
  // `r` points into the action's block and is valid only while some handle keeps that block.
  Result* r = Action::Emplace<Result>(action, Result{&seen});
  r->value = 42;  // an operation writes its outputs here before completing
  action.Invoke();
  EXPECT_EQ(seen, 42);
}

TEST(ActionFreeListTest, CachesUpToNBlocksOfOneSize) {
  ActionFreeListAllocator<2> allocator;
  ActionFreeList<2>* list = allocator.List();
  void* a = allocator.Allocate(20);
  void* b = allocator.Allocate(20);
  void* c = allocator.Allocate(20);  // all cached blocks in use: a fresh one
  EXPECT_EQ(list->InUse(), 2u);
  EXPECT_EQ(list->BlockSize(), 20u);
  EXPECT_TRUE(list->IsCached(a));
  EXPECT_TRUE(list->IsCached(b));
  EXPECT_FALSE(list->IsCached(c));
  allocator.Deallocate(c);  // freed, not cached
  // Release swaps the freed block behind those in use: [a, b] with 2 in use becomes [b, a] with 1,
  // so the next Allocate returns `a`.
  allocator.Deallocate(a);
  EXPECT_EQ(list->InUse(), 1u);
  EXPECT_TRUE(list->IsCached(a));
  EXPECT_EQ(allocator.Allocate(20), a);  // reused
  void* other = allocator.Allocate(64);  // another size never enters the cache
  EXPECT_FALSE(list->IsCached(other));
  allocator.Deallocate(other);
  allocator.Deallocate(a);
  allocator.Deallocate(b);
  EXPECT_EQ(list->InUse(), 0u);
}

TEST(ActionFreeListTest, ActionsReuseBlocksAndKeepTheListAlive) {
  auto token = std::make_shared<int>(0);
  int runs = 0;
  Action survivor;
  const void* firstBlock;
  {
    ActionFreeListAllocator<2> allocator;
    Action first = Action::Create(allocator, [&runs, token] { ++runs; });
    firstBlock = first.Get();
    first.Invoke();
    // Gives the block back before the second action is made; otherwise that action would get the
    // other cache slot.
    first.Reset();
    Action second = Action::Create(allocator, [&runs, token] { ++runs; });
    EXPECT_EQ(second.Get(), firstBlock);
    survivor = std::move(second);
  }
  // The owner's allocator is gone; the block still holds the list.
  survivor.Invoke();
  // Destroys the callable, returns the block, and then drops the last reference to the list, which
  // deletes it.
  survivor.Reset();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace qhl
