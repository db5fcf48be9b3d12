/*
 * Tests the schedule at three levels. Single policies are given explicit times, so boundary cases
 * are exact. The handler is then driven by hand through CollectDue and Done over a fake clock.
 * Last, a real PolicyThread runs over the same kind of clock: a test changes something, calls Idle
 * to let the thread settle and learn its wait, then takes the recorded names with Ran. Idle has to
 * come before Ran, or the pass may still be under way.
 */
#include "src/Agent/Policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/Agent/PolicyThread.h"
#include "src/Agent/testsupport/FakePolicyClock.h"

namespace Agent {
namespace {

using testing::FakePolicyClock;

// Microseconds in a millisecond; the tables give milliseconds and are scaled by this.
constexpr uint64_t kMs = 1000;
// Larger than the ordinary periods used here, so a trigger can go back a full period without
// reaching 0. The all-ones period, about 4 294 967 s, is the exception.
constexpr uint64_t kStart = 10'000'000'000;  // 10 000 s into the tick
constexpr uint32_t kForever = PolicyClock::kForever;

class NamedMessage : public BaseMessage {
 public:
  explicit NamedMessage(std::string name) : name(std::move(name)) {}
  void Dispatch(AgentEvents&) override {}
  // Counts the call and still does the base class's reset. The counter is atomic because in the
  // thread tests Reset runs on the policy thread.
  void Reset() override {
    ++resets;
    BaseMessage::Reset();
  }
  std::string name;
  std::atomic<int> resets{0};
};

// A new policy starts forced; clearing that leaves only the elapsed time to decide whether it is
// due.
Corvanta::Lock::RefPtr<Policy> Idle(uint64_t lastRunUs, uint32_t periodMs) {
  Corvanta::Lock::RefPtr<Policy> policy(
      new Policy(Corvanta::Lock::RefPtr<BaseMessage>(new NamedMessage("p")), lastRunUs, periodMs));
  policy->force = false;
  return policy;
}

TEST(PolicyTest, PeriodsAreAtLeast100MsAndAllOnesStays) {
  EXPECT_EQ(Idle(kStart, 0)->periodUs, 100 * kMs);
  EXPECT_EQ(Idle(kStart, 99)->periodUs, 100 * kMs);
  EXPECT_EQ(Idle(kStart, 300000)->periodUs, 300000 * kMs);
  // The expected product needs 64 bits, hence the widening before the multiplication.
  EXPECT_EQ(Idle(kStart, kForever)->periodUs, uint64_t{kForever} * kMs);
  Corvanta::Lock::RefPtr<Policy> fresh(new Policy(Corvanta::Lock::RefPtr<BaseMessage>(new NamedMessage("p")), kStart));
  EXPECT_TRUE(fresh->force);
  EXPECT_FALSE(fresh->busy);
  EXPECT_EQ(fresh->lastRunUs, kStart);
  EXPECT_EQ(fresh->periodUs, 100 * kMs);
}

TEST(PolicyTest, CheckDueTable) {
  struct Case {
    const char* name;
    uint64_t sinceLastRunMs;
    uint32_t periodMs;
    bool force, busy;
    bool due;
    uint32_t waitMs;
  };
  // With a period of 1000, 400 ms elapsed leaves 600 to wait, 1000 leaves 0 and is still not due,
  // and 1001 is due and reports the next full period. The busy row is forced and overdue as well,
  // to show that busy wins over both.
  const Case cases[] = {
      {"elapsed below the period", 400, 1000, false, false, false, 600},
      {"elapsed equal to the period is not yet due", 1000, 1000, false, false, false, 0},
      {"elapsed beyond the period", 1001, 1000, false, false, true, 1000},
      {"forced", 0, 1000, true, false, true, 1000},
      {"busy is never collected", 5000, 1000, true, true, false, 1000},
      {"all-ones period", 5000, kForever, false, false, false, kForever - 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corvanta::Lock::RefPtr<Policy> policy = Idle(kStart, c.periodMs);
    policy->force = c.force;
    policy->busy = c.busy;
    // No row expects 7, so a wait that CheckDue left unwritten would fail the comparison.
    uint32_t wait = 7;
    EXPECT_EQ(policy->CheckDue(kStart + c.sinceLastRunMs * kMs, wait), c.due);
    EXPECT_EQ(wait, c.waitMs);
    // Being found due is what makes an idle policy busy; a policy that was busy stays so.
    EXPECT_EQ(policy->busy, c.busy || c.due);
  }
}

TEST(PolicyTest, TriggerDueInAndSetPeriodTable) {
  struct Case {
    const char* name;
    uint64_t sinceLastRunMs;
    uint32_t periodMs;
    bool busy;
    // A plain function pointer suffices because the lambdas capture nothing. Only the DueIn rows
    // write result; the others leave it false.
    void (*act)(Policy&, uint64_t now, bool& result);
    bool result;
    bool dueAfter;  // collected at the same instant
    uint64_t periodAfterMs;
  };
  // The DueIn rows straddle the limit: 100 ms since the run is within 100, 101 ms is not. In the
  // longer-period row 400 s have passed, which is overdue for 300 s but not for 600 s, so the
  // change takes the policy out of being due.
  const Case cases[] = {
      {"trigger", 10, 60000, false, [](Policy& p, uint64_t now, bool&) { p.Trigger(now); }, false, true, 60000},
      {"DueIn 100 just after a run", 100, 300000, false,
       [](Policy& p, uint64_t now, bool& r) { r = p.DueIn(100, now); }, true, false, 300000},
      {"DueIn 100 on a busy policy", 5000, 300000, true,
       [](Policy& p, uint64_t now, bool& r) { r = p.DueIn(100, now); }, true, false, 300000},
      {"DueIn 100 after 101 ms", 101, 300000, false, [](Policy& p, uint64_t now, bool& r) { r = p.DueIn(100, now); },
       false, true, 300000},
      {"shorter period, last run 2 s ago", 2000, 300000, false,
       [](Policy& p, uint64_t now, bool&) { p.SetPeriod(500, now); }, false, true, 500},
      {"shorter period, last run 100 ms ago", 100, 300000, false,
       [](Policy& p, uint64_t now, bool&) { p.SetPeriod(500, now); }, false, false, 500},
      {"longer period never makes it due", 400000, 300000, false,
       [](Policy& p, uint64_t now, bool&) { p.SetPeriod(600000, now); }, false, false, 600000},
      {"period below 100 ms", 50, 300000, false, [](Policy& p, uint64_t now, bool&) { p.SetPeriod(5, now); }, false,
       false, 100},
      {"all-ones period is kept", 50, 300000, false, [](Policy& p, uint64_t now, bool&) { p.SetPeriod(kForever, now); },
       false, false, kForever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corvanta::Lock::RefPtr<Policy> policy = Idle(kStart, c.periodMs);
    policy->busy = c.busy;
    const uint64_t now = kStart + c.sinceLastRunMs * kMs;
    bool result = false;
    c.act(*policy, now, result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(policy->periodUs, c.periodAfterMs * kMs);
    // CheckDue refuses a busy policy, so it is made idle first. The busy row then shows that DueIn
    // left no force behind.
    policy->busy = false;
    uint32_t wait = 0;
    EXPECT_EQ(policy->CheckDue(now, wait), c.dueAfter);
  }
}

TEST(PolicyTest, ATriggerWhileRunningSurvivesDone) {
  // With an all-ones period time alone cannot make the policy due within this test, so each true
  // below comes from force.
  Corvanta::Lock::RefPtr<Policy> policy = Idle(kStart, kForever);
  uint32_t wait = 0;
  policy->force = true;
  ASSERT_TRUE(policy->CheckDue(kStart, wait));
  policy->Trigger(kStart + 10 * kMs);  // busy: the run in progress saw nothing of it
  // Done moves the remembered trigger into force, which gives exactly one more run: the Done after
  // that finds no trigger and leaves the policy idle.
  policy->Done(kStart + 20 * kMs);
  EXPECT_TRUE(policy->CheckDue(kStart + 20 * kMs, wait));
  policy->Done(kStart + 30 * kMs);
  EXPECT_FALSE(policy->CheckDue(kStart + 30 * kMs, wait));
}

TEST(PolicyTest, TriggerEarlyInTheTickRunsFromZero) {
  Corvanta::Lock::RefPtr<Policy> policy = Idle(50 * kMs, 60000);
  // The clock stands at 100 ms and the period is 60 s, so going back a full period would pass
  // below zero.
  policy->Trigger(100 * kMs);
  EXPECT_EQ(policy->lastRunUs, 0u);
  EXPECT_TRUE(policy->force);
}

TEST(PolicyTest, HandlerCollectsInKeyOrderAndComputesTheWait) {
  auto clock = std::make_shared<FakePolicyClock>();
  Corvanta::Lock::RefPtr<PolicyHandler> handler(new PolicyHandler(clock));
  std::vector<Corvanta::Lock::RefPtr<Policy>> due;
  // An empty table has nothing to wait for, so the wait stays at kForever.
  handler->CollectDue(due);
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(handler->NextWait(), kForever);

  Corvanta::Lock::RefPtr<BaseMessage> a(new NamedMessage("a")), b(new NamedMessage("b"));
  handler->AddPolicy(PolicyKey("Alpha"), handler->MakePolicy(a, 1000));
  handler->AddPolicy(PolicyKey("beta"), handler->MakePolicy(b, 5000));
  handler->CollectDue(due);
  ASSERT_EQ(due.size(), 2u);  // new policies are forced
  // Both policies are due and report their full periods, 1000 and 5000; the smaller one wins.
  EXPECT_EQ(handler->NextWait(), 1000u);
  // Without Done both would stay busy and report full periods, and the wait below would be 1000
  // instead of 700.
  for (auto& policy : due) handler->Done(policy);
  EXPECT_EQ(static_cast<NamedMessage*>(a.Get())->resets.load(), 1);

  clock->Advance(300);
  // CollectDue appends, so the earlier results have to be cleared.
  due.clear();
  handler->CollectDue(due);
  EXPECT_TRUE(due.empty());
  // 1000 - 300 leaves 700 for the first policy and 5000 - 300 leaves 4700 for the second.
  EXPECT_EQ(handler->NextWait(), 700u);

  // Letter case does not make another key; the old policy is replaced.
  handler->AddPolicy(PolicyKey("ALPHA"), handler->MakePolicy(b, 200));
  EXPECT_EQ(handler->FindPolicy(PolicyKey("alpha"))->Message().Get(), b.Get());
  handler->RemovePolicy(PolicyKey("alpha"));
  EXPECT_FALSE(handler->FindPolicy(PolicyKey("Alpha")));
  handler->Trigger(PolicyKey("nothing"));  // no policy: nothing happens
  handler->SetPeriod(PolicyKey("nothing"), 5);
  // A missing policy answers true, the same as one that was not made due.
  EXPECT_TRUE(handler->DueIn(PolicyKey("nothing"), 100));
}

// The thread over a fake clock: every wait it asks for is recorded, and time
// moves only when the test says so.
class PolicyThreadTest : public ::testing::Test {
 protected:
  PolicyThreadTest()
      : clock_(std::make_shared<FakePolicyClock>()),
        handler_(new PolicyHandler(clock_)),
        thread_(
            handler_, [this](const Corvanta::Lock::RefPtr<BaseMessage>& m) { Ran(m); }, stopping_) {}
  // mutex_ and ran_ are declared after thread_ and so are destroyed before it. The thread must
  // have ended by then, because its runner uses both.
  ~PolicyThreadTest() override { thread_.Stop(); }

  // Called on the policy thread while the test may be reading, hence the lock.
  void Ran(const Corvanta::Lock::RefPtr<BaseMessage>& message) {
    std::lock_guard<std::mutex> hold(mutex_);
    ran_.push_back(static_cast<NamedMessage*>(message.Get())->name);
  }
  // Takes the names and leaves the list empty, so each check sees only the runs since the previous
  // one.
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(ran_, {});
  }
  Corvanta::Lock::RefPtr<Policy> Add(const std::string& name, uint32_t periodMs) {
    Corvanta::Lock::RefPtr<Policy> policy =
        handler_->MakePolicy(Corvanta::Lock::RefPtr<BaseMessage>(new NamedMessage(name)), periodMs);
    handler_->AddPolicy(PolicyKey(name), policy);
    return policy;
  }
  // The wait the thread sleeps in once nothing can wake it but the test.
  uint32_t Idle() { return clock_->AwaitIdle(); }

  std::shared_ptr<FakePolicyClock> clock_;
  Corvanta::Lock::RefPtr<PolicyHandler> handler_;
  std::atomic<bool> stopping_{false};
  PolicyThread thread_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

TEST_F(PolicyThreadTest, SleepsExactlyUntilTheEarliestDueTime) {
  ASSERT_TRUE(thread_.Start());
  EXPECT_EQ(Idle(), kForever);  // empty table
  Add("games list policy", 300000);
  EXPECT_EQ(Idle(), 300000u);  // ran at once (forced), wait computed before the run
  EXPECT_EQ(Ran(), std::vector<std::string>{"games list policy"});

  Add("game data g1", 60000);
  // The new policy is forced and reports 60000, less than the 300000 the other still has to go.
  EXPECT_EQ(Idle(), 60000u);
  EXPECT_EQ(Ran(), std::vector<std::string>{"game data g1"});

  clock_->Advance(60000);  // elapsed equals the period: not yet due, the wait is 0
  EXPECT_TRUE(clock_->AwaitWaitOf(0));
  EXPECT_TRUE(Ran().empty());
  clock_->Advance(1);
  // 60001 ms have now passed, which is more than the period. The policy runs and reports 60000
  // again, while the games list still has 239999 to wait.
  EXPECT_EQ(Idle(), 60000u);
  EXPECT_EQ(Ran(), std::vector<std::string>{"game data g1"});
}

TEST_F(PolicyThreadTest, PeriodChangesAddAndRemoveWhileRunning) {
  ASSERT_TRUE(thread_.Start());
  Add("slow", 300000);
  EXPECT_EQ(Idle(), 300000u);
  // Drops the forced first run so that the next check sees only what the period change causes.
  Ran();

  // A shorter period wakes the thread; 2 s since the run makes it due at once.
  clock_->Advance(2000);
  handler_->SetPeriod(PolicyKey("slow"), 500);
  // 2000 ms is more than 500, so SetPeriod forces the policy; the pass runs it and waits one new
  // period.
  EXPECT_EQ(Idle(), 500u);
  EXPECT_EQ(Ran(), std::vector<std::string>{"slow"});

  // A longer period does not wake it: the wait in progress stays.
  handler_->SetPeriod(PolicyKey("slow"), 900000);
  Add("fast", 200);
  EXPECT_EQ(Idle(), 200u);
  EXPECT_EQ(Ran(), std::vector<std::string>{"fast"});

  // Removal sends no signal. The trigger below wakes the thread, and that pass no longer counts
  // the 200 ms of the removed policy.
  handler_->RemovePolicy(PolicyKey("fast"));
  handler_->Trigger(PolicyKey("slow"));
  EXPECT_EQ(Idle(), 900000u);
  EXPECT_EQ(Ran(), std::vector<std::string>{"slow"});
}

TEST_F(PolicyThreadTest, JobsRunFirstAndEndAForeverWait) {
  ASSERT_TRUE(thread_.Start());
  EXPECT_EQ(Idle(), kForever);
  Corvanta::Lock::RefPtr<Policy> once = Add("once", kForever);
  EXPECT_EQ(Idle(), kForever);  // an all-ones period runs once, then waits for a trigger
  EXPECT_EQ(Ran(), std::vector<std::string>{"once"});

  std::vector<std::string> order;
  thread_.PostJob({});  // skipped
  // The job runs before the policies are collected, so its trigger takes effect in the same pass.
  thread_.PostJob([&] {
    order.push_back(thread_.IsCurrent() ? "job on the thread" : "job elsewhere");
    handler_->Trigger(PolicyKey("once"));
  });
  // The failure must not end the thread: the message triggered by the job before it still has to
  // run.
  thread_.PostJob([] { throw std::runtime_error("a job that fails"); });
  // Idle returns once the jobs are done, so order can be read below without a lock.
  EXPECT_EQ(Idle(), kForever);
  EXPECT_EQ(order, std::vector<std::string>{"job on the thread"});
  EXPECT_EQ(Ran(), std::vector<std::string>{"once"});  // triggered and run in the same pass
  EXPECT_FALSE(thread_.IsCurrent());
}

TEST_F(PolicyThreadTest, EqualDueTimesRunInOnePass) {
  // Both are added before the start, so the very first pass finds them forced.
  Add("one", 1000);
  Add("two", 1000);
  ASSERT_TRUE(thread_.Start());
  EXPECT_EQ(Idle(), 1000u);
  auto ran = Ran();
  // The due times are equal, so the order of the two runs is not fixed; sorting the names makes
  // the comparison independent of it.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  // One millisecond past the period, since an elapsed time equal to it would not be due.
  clock_->Advance(1001);
  EXPECT_EQ(Idle(), 1000u);
  EXPECT_EQ(Ran().size(), 2u);
}

TEST_F(PolicyThreadTest, StopEndsAForeverWait) {
  ASSERT_TRUE(thread_.Start());
  EXPECT_EQ(Idle(), kForever);
  // Stop signals the clock, which ends the untimed wait, and the loop then sees stopping_. The
  // fixture's own Stop later finds no thread and returns at once.
  thread_.Stop();
  EXPECT_TRUE(stopping_.load());
}

}  // namespace
}  // namespace Agent
