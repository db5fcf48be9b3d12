/*
 * Tests the dispatcher's ring queue, the actions it runs and the AsyncControl that starts a
 * dispatcher thread. An action reports to its callback once, either with the dispatched value or
 * with -1 when it is dropped without having run. Tests that serve a queue by hand with RunOne get
 * their callbacks on the test thread and can compare results at once. Tests that take a dispatcher
 * from AsyncControl get them on its thread and must wait on a Probe before reading what it
 * recorded.
 */
#include "kavo/async/Dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo/AsyncSubsystem.h"
#include "kavo/async/AsyncControl.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"

namespace kavo {
namespace {

// Records every callback: its result and the thread it ran on.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> results;
  std::vector<std::thread::id> threads;

  static void Callback(void* self, int32_t result) {
    auto* probe = static_cast<Probe*>(self);
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->results.push_back(result);
    probe->threads.push_back(std::this_thread::get_id());
    // Notified with the mutex still held, so a waiter cannot return, and let a probe on its stack
    // go, before notify_all is done.
    probe->changed.notify_all();
  }
  // The condition is tested before sleeping, so callbacks that ran earlier count too. After ten
  // seconds it returns false, which makes a lost callback a failed test instead of a hang.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= count; });
  }
  std::vector<int32_t> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
};

AsyncAction MakeAction(Probe& probe, Dispatcher* dispatcher = nullptr) {
  AsyncAction action;
  MakeAsyncAction(action, 0, dispatcher, &probe, &Probe::Callback);
  return action;
}

TEST(DispatcherTest, RingStartsAtEightAndDoublesKeepingQueueOrderAcrossTheWrap) {
  auto dispatcher = std::make_shared<Dispatcher>();
  Probe probe;
  EXPECT_EQ(dispatcher->Capacity(), 0u);
  // The posted number comes back as the callback's result, so the results show the order of the
  // queue. Entries 0 to 4 are posted and 0 to 2 run, which leaves two; 5 to 10 then fill the ring
  // to exactly eight, and 11 forces the growth to 16 while the contents are wrapped.
  int next = 0;
  for (; next < 5; ++next) ASSERT_TRUE(dispatcher->Post(MakeAction(probe), next));
  EXPECT_EQ(dispatcher->Capacity(), 8u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dispatcher->RunOne(false));
  // Head is now 3: the next six entries wrap around the end of the array.
  for (; next < 11; ++next) ASSERT_TRUE(dispatcher->Post(MakeAction(probe), next));
  EXPECT_EQ(dispatcher->Capacity(), 8u);
  ASSERT_TRUE(dispatcher->Post(MakeAction(probe), next++));
  EXPECT_EQ(dispatcher->Capacity(), 16u);
  while (dispatcher->RunOne(false)) {
  }
  std::vector<int32_t> expected;
  for (int i = 0; i < next; ++i) expected.push_back(i);
  EXPECT_EQ(probe.Results(), expected);
}

TEST(DispatcherTest, RunOneOnEmptyAndStoppedQueues) {
  auto dispatcher = std::make_shared<Dispatcher>();
  Probe probe;
  EXPECT_FALSE(dispatcher->RunOne(false));
  ASSERT_TRUE(dispatcher->Post(MakeAction(probe), 1));
  ASSERT_TRUE(dispatcher->Post(MakeAction(probe), 2));
  dispatcher->Stop();
  dispatcher->Stop();
  EXPECT_FALSE(dispatcher->Post(MakeAction(probe), 3)) << "a stopped dispatcher queues nothing";
  // Entries queued before the stop are still handed out, one per call.
  EXPECT_TRUE(dispatcher->RunOne(true));
  // These are the -1 of the refused action and the 1 that was just run.
  EXPECT_EQ(probe.Results().size(), 2u);
  EXPECT_TRUE(dispatcher->RunOne(true));
  // Empty and stopped: even a waiting call returns false instead of sleeping for a post that can
  // no longer come.
  EXPECT_FALSE(dispatcher->RunOne(true));
  // The refused action was dropped unfired at once, so it reported first.
  EXPECT_EQ(probe.Results(), (std::vector<int32_t>{-1, 1, 2}));
}

TEST(DispatcherTest, EntriesLeftAtDestructionReportMinusOne) {
  Probe probe;
  {
    auto dispatcher = std::make_shared<Dispatcher>();
    // This action is bound to the very dispatcher being destroyed. It can no longer be queued
    // there, so it reports on the destroying thread like the unbound one, and the results need no
    // waiting.
    ASSERT_TRUE(dispatcher->Post(MakeAction(probe, dispatcher.get()), 7));
    ASSERT_TRUE(dispatcher->Post(MakeAction(probe), 8));
  }
  EXPECT_EQ(probe.Results(), (std::vector<int32_t>{-1, -1}));
}

TEST(DispatcherTest, EntriesLeftAtDestructionAreReleasedInArrayOrder) {
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local.
  // Cleared in case the test is repeated in one process.
  static std::vector<int> released;
  released.clear();
  int ids[5] = {0, 1, 2, 3, 4};
  {
    auto dispatcher = std::make_shared<Dispatcher>();
    for (int& id : ids) {
      AsyncAction action;
      MakeAsyncAction(action, 0, nullptr, &id,
                      [](void* self, int32_t) { released.push_back(*static_cast<int*>(self)); });
      // The local action goes away at the end of each pass, leaving the queue with the last
      // reference; releasing the entry is then what fires the callback. Five entries fit the first
      // ring of eight, so array order is posting order.
      ASSERT_TRUE(dispatcher->Post(action, 0));
    }
  }
  EXPECT_EQ(released, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncActionTest, ActionWithDispatcherRunsOnItsThreadOthersWhereDispatched) {
  auto control = AsyncControl::Create();
  std::shared_ptr<Dispatcher> dispatcher = control->GetDispatcher();
  ASSERT_TRUE(dispatcher);
  Probe onDispatcher, inline_;
  MakeAction(onDispatcher, dispatcher.get()).Dispatch(5);
  // Without a dispatcher the callback runs inside Dispatch, so its result is checked below without
  // a wait.
  MakeAction(inline_).Dispatch(6);
  ASSERT_TRUE(onDispatcher.WaitFor(1));
  EXPECT_EQ(onDispatcher.Results(), std::vector<int32_t>{5});
  EXPECT_NE(onDispatcher.threads[0], std::this_thread::get_id());
  ASSERT_EQ(inline_.Results(), std::vector<int32_t>{6});
  EXPECT_EQ(inline_.threads[0], std::this_thread::get_id());
}

TEST(AsyncActionTest, CallbackRunsExactlyOnce) {
  auto control = AsyncControl::Create();
  std::shared_ptr<Dispatcher> dispatcher = control->GetDispatcher();
  struct Case {
    const char* name;
    bool withDispatcher;
    int dispatches;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"dropped unfired", false, 0, {-1}},
      {"dropped unfired, own thread", true, 0, {-1}},
      {"dispatched twice", false, 2, {0}},
      {"dispatched twice, own thread", true, 2, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    {
      AsyncAction action = MakeAction(probe, c.withDispatcher ? dispatcher.get() : nullptr);
      // Passes 0 and then 1, so an expected result of {0} shows that the first dispatch counted
      // and the second did nothing.
      for (int i = 0; i < c.dispatches; ++i) action.Dispatch(i);
    }
    ASSERT_TRUE(probe.WaitFor(c.expected.size()));
    // The queue is served in order: once a marker has run, a stray second run
    // would have shown up.
    Probe marker;
    MakeAction(marker, dispatcher.get()).Dispatch(0);
    ASSERT_TRUE(marker.WaitFor(1));
    EXPECT_EQ(probe.Results(), c.expected);
    if (c.withDispatcher) {
      EXPECT_NE(probe.threads[0], std::this_thread::get_id());
    }
  }
}

TEST(AsyncActionTest, AppendRunsBothInOrderWithTheSameResult) {
  Probe probe;
  struct Tagged {
    Probe* probe;
    int32_t tag;
  };
  Tagged first{&probe, 100}, second{&probe, 200};
  auto tagged = [](void* self, int32_t result) {
    auto* t = static_cast<Tagged*>(self);
    Probe::Callback(t->probe, t->tag + result);
  };
  AsyncAction holder;
  AsyncAction a, b;
  MakeAsyncAction(a, 0, nullptr, &first, tagged);
  MakeAsyncAction(b, 0, nullptr, &second, tagged);
  holder.Append(a);
  EXPECT_EQ(holder.get(), a.get()) << "an empty holder takes the action itself";
  holder.Append(b);
  // The holder must keep both actions alive by itself. If it did not, dropping these references
  // would fire them with -1 and record 99 or 199 instead of 103 and 203.
  a.Reset();
  b.Reset();
  holder.Dispatch(3);
  EXPECT_EQ(probe.Results(), (std::vector<int32_t>{103, 203}));
}

// An action keeps only a weak reference to its dispatcher, which can be had only from an object
// owned by a shared_ptr; one on the stack makes that throw. The holder must still have its old
// action afterwards.
TEST(AsyncActionTest, DispatcherNotOwnedBySharedPointerThrowsAndLeavesHolder) {
  Dispatcher loose;
  Probe probe;
  AsyncAction holder = MakeAction(probe);
  detail::ActionImpl* before = holder.get();
  EXPECT_THROW(MakeAsyncAction(holder, 0, &loose, &probe, &Probe::Callback), std::bad_weak_ptr);
  EXPECT_EQ(holder.get(), before);
  // A second reference keeps the first action alive, so its address cannot be reused by a new one
  // and the pointer comparison below stays meaningful.
  AsyncAction untouched = holder;
  MakeAsyncAction(holder, 0, nullptr, &probe, nullptr);
  EXPECT_EQ(holder.get(), before) << "a null callback makes nothing";
}

class RecordingSubsystem : public AsyncSubsystem {
 public:
  RecordingSubsystem(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void Attach(AsyncControl*) override { Add("attach"); }
  void Detach(AsyncControl*) override { Add("detach"); }
  void Cancel(AsyncControl*, uint64_t) override { Add("cancel"); }
  void OnTokenComplete(AsyncControl*, uint64_t) override { Add("complete"); }
  void Shutdown(AsyncControl*, bool wait) override { Add(wait ? "shutdown-wait" : "shutdown"); }

 private:
  void Add(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_->push_back(name_ + ":" + what);
  }
  std::mutex mutex_;
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(AsyncControlTest, SubsystemsAreCalledNewestFirstAndDetachedOnWaitingShutdown) {
  // Declared before the control so that it outlives the control and the subsystems writing to it.
  std::vector<std::string> log;
  auto control = AsyncControl::Create();
  control->AddSubsystem(new RecordingSubsystem(&log, "old"));
  control->AddSubsystem(new RecordingSubsystem(&log, "new"));
  AsyncToken token;
  control->Cancel(token);
  EXPECT_TRUE(token.IsCancelled());
  // Starts at 1 so that the expected 0 must have been written by the call.
  int32_t result = 1;
  EXPECT_TRUE(control->TryGetResult(token, &result)) << "polling completes an idle token";
  EXPECT_EQ(result, 0);
  control->Shutdown(false);
  control->Shutdown(true);
  // Attaching follows the order of adding, while later events go to the newest subsystem first.
  // The shutdown without waiting detaches nobody; the waiting one first tells both subsystems and
  // only then detaches them.
  EXPECT_EQ(log, (std::vector<std::string>{"old:attach", "new:attach", "new:cancel", "old:cancel", "new:complete",
                                           "old:complete", "new:shutdown", "old:shutdown", "new:shutdown-wait",
                                           "old:shutdown-wait", "new:detach", "old:detach"}));
}

TEST(AsyncControlTest, DispatcherStartsOnceAndIsGoneAfterWaitingShutdown) {
  auto control = AsyncControl::Create();
  std::shared_ptr<Dispatcher> first = control->GetDispatcher();
  ASSERT_TRUE(first);
  EXPECT_EQ(control->GetDispatcher(), first);
  Probe probe;
  MakeAction(probe, first.get()).Dispatch(1);
  ASSERT_TRUE(probe.WaitFor(1));
  control->Shutdown(true);
  // The test's own reference keeps the stopped dispatcher alive, so it can still be asked, while
  // the control no longer gives it out.
  EXPECT_TRUE(first->IsStopped());
  EXPECT_FALSE(control->GetDispatcher());
}

TEST(AsyncControlTest, OnlyTheDispatcherThreadKnowsItsDispatcher) {
  auto control = AsyncControl::Create();
  std::shared_ptr<Dispatcher> dispatcher = control->GetDispatcher();
  EXPECT_EQ(Dispatcher::Current(), nullptr);
  std::atomic<Dispatcher*> seen{nullptr};
  Probe probe;
  AsyncAction action;
  MakeAsyncAction(action, 0, nullptr, &seen, [](void* self, int32_t) {
    static_cast<std::atomic<Dispatcher*>*>(self)->store(Dispatcher::Current());
  });
  ASSERT_TRUE(dispatcher->Post(action, 0));
  // Queued behind the recording action, so once this probe has fired the value in seen has been
  // stored.
  ASSERT_TRUE(dispatcher->Post(MakeAction(probe), 0));
  ASSERT_TRUE(probe.WaitFor(1));
  EXPECT_EQ(seen.load(), dispatcher.get());
  // A queue served by hand on another thread is not its thread.
  Dispatcher alone;
  ASSERT_TRUE(alone.Post(MakeAction(probe), 0));
  action.Reset();
  MakeAsyncAction(action, 0, nullptr, &seen, [](void* self, int32_t) {
    static_cast<std::atomic<Dispatcher*>*>(self)->store(Dispatcher::Current());
  });
  ASSERT_TRUE(alone.Post(action, 0));
  // RunOne(false) returns true only if it took an entry, so both must be true for the recording
  // action, queued second, to have run.
  EXPECT_TRUE(alone.RunOne(false) && alone.RunOne(false));
  // Seen held the dispatcher's address from the first half, so null here shows that the callback
  // ran and found no current dispatcher.
  EXPECT_EQ(seen.load(), nullptr);
}

TEST(AsyncControlTest, WaitOnTheDispatcherThreadRunsTheWorkItWaitsFor) {
  auto control = AsyncControl::Create();
  std::shared_ptr<Dispatcher> dispatcher = control->GetDispatcher();
  // On the dispatcher thread: a token whose last pending operation is removed
  // by an action queued behind the wait.
  struct Job {
    AsyncControl* control;
    Dispatcher* dispatcher;
    AsyncToken token;
    std::atomic<int32_t> waited{0};
    Probe done;
  } job{control.get(), dispatcher.get(), {}, {}, {}};
  AsyncAction outer;
  MakeAsyncAction(outer, 0, nullptr, &job, [](void* self, int32_t) {
    auto* j = static_cast<Job*>(self);
    const uint64_t id = j->token.GetId(true);
    // Added before the wait so that the token is not idle; otherwise Wait could return at once and
    // prove nothing.
    AsyncTokenTable::Instance()->AddPending(id, 1, false);
    AsyncAction finish;
    MakeAsyncAction(finish, 0, nullptr, &j->token, [](void* token, int32_t) {
      const uint64_t id = static_cast<AsyncToken*>(token)->GetId(false);
      // The result is set before the count is removed, because removing the last pending operation
      // lets the token complete.
      AsyncTokenTable::Instance()->SetResult(id, 7, false);
      AsyncTokenTable::Instance()->RemovePending(id, 1);
    });
    j->dispatcher->Post(finish, 0);
    // The finishing action sits in the queue of the very thread that waits here. Wait must
    // therefore serve that queue itself; merely blocking would never end, as no other thread runs
    // these entries.
    j->waited = j->control->Wait(j->token);
    Probe::Callback(&j->done, 0);
  });
  ASSERT_TRUE(dispatcher->Post(outer, 0));
  outer.Reset();
  if (!job.done.WaitFor(1)) {
    ADD_FAILURE() << "the wait ran nothing of its queue";
    std::abort();  // the control cannot be shut down while its thread hangs
  }
  EXPECT_EQ(job.waited.load(), 7);
}

class NullHandler : public IQueryHandler {
 public:
  QueryResult Query(const QueryParams&) override { return {}; }
};

TEST(AsyncControlTest, SecondCompletionHandlerIsRefused) {
  auto control = AsyncControl::Create();
  Corvanta::Lock::RefPtr<IQueryHandler> inner(new NullHandler);
  Error error = E_SUCCESS;
  Corvanta::Lock::RefPtr<CompletionHandler> first =
      Corvanta::Lock::RefPtr<CompletionHandler>::Adopt(CreateCompletionHandler({inner.Get(), control.get()}, &error));
  ASSERT_TRUE(first);
  EXPECT_EQ(error, E_SUCCESS);
  // Kept as a raw pointer because null is expected: the control already has a handler from the
  // first creation, and a refused one must not replace it.
  CompletionHandler* second = CreateCompletionHandler({inner.Get(), control.get()}, &error);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(error, E_INVALID_ARGUMENT);
  EXPECT_EQ(control->GetCompletionHandler().Get(), first.Get());
  // The slot is filled once: even the handler already in place is refused.
  EXPECT_FALSE(control->SetCompletionHandler(first.Get()));
}

}  // namespace
}  // namespace kavo
