/*
 * Checks jobs, graphs and the controller with SumJob, whose result is its own term plus its
 * inputs, so one final number shows that every result reached its slot. The job and graph tests
 * stay on the test's own thread; the controller tests add real pools and, where jobs are to run,
 * step Update until nothing is left. A job records how often and on which thread it ran, and an
 * optional hold flag keeps it inside Run while a test looks at the pool.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/thread/Job.h"
#include "base/thread/JobController.h"
#include "base/thread/JobGraph.h"
#include "base/thread/WorkerPool.h"
#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace Corvanta::Jobs {
namespace {

class Number : public JobData {
 public:
  explicit Number(int value) : value(value) {}
  const int value;
};

// The cast is unchecked, so data must be a Number. The bare JobData left by a failed producer
// never gets here, because Execute does not call Run on a skipped job.
int ValueOf(JobData* data) { return static_cast<Number*>(data)->value; }

// Sums its inputs plus its own term; fails when told to.
class SumJob : public Job {
 public:
  SumJob(int inputs, int term, bool fails = false, int type = 0)
      : Job(inputs), m_term(term), m_fails(fails), m_type(type) {}

  bool Run() override {
    // Counted before the hold loop, so a test can see that the job has started while it is still
    // held.
    ++runs;
    ranOn = pthread_self();
    while (hold != nullptr && hold->load()) {
      usleep(1000);
    }
    if (m_fails) {
      return false;
    }
    int sum = m_term;
    for (int i = 0; i < GetInputCount(); ++i) {
      sum += ValueOf(GetInput(i));
    }
    // Adopt takes over the creator's reference and SetResult adds one for the job. When this
    // pointer goes out of scope, the job is the only holder.
    Lock::RefPtr<JobData> result = Lock::RefPtr<JobData>::Adopt(new Number(sum));
    SetResult(result.Get());
    return true;
  }
  int32_t GetType() const override { return m_type; }

  // Atomic because tests read it while pool threads may be raising it. The plain ranOn may be read
  // only once the job has finished.
  std::atomic<int> runs{0};
  pthread_t ranOn{};
  std::atomic<bool>* hold = nullptr;

 private:
  int m_term;
  bool m_fails;
  int m_type;
};

template <typename T, typename... Args>
Lock::RefPtr<T> Make(Args&&... args) {
  return Lock::RefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

// Drives the controller until it has nothing left, within a bounded time.
bool RunToIdle(JobController& controller) {
  // Allows 10000 passes with at least 1 ms between them, so a stuck job fails the test after ten
  // seconds or somewhat more instead of hanging it.
  for (int i = 0; i < 10000; ++i) {
    if (!controller.Update()) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

TEST(JobTest, InputCountIsCutToFour) {
  // Covers both ends of the clamp: 7 comes down to 4, -3 comes up to 0, and counts from 0 to 4
  // stay as they are.
  const std::pair<int, int> cases[] = {{7, 4}, {4, 4}, {2, 2}, {0, 0}, {-3, 0}};
  for (auto [given, expected] : cases) {
    auto job = Make<SumJob>(given, 0);
    EXPECT_EQ(job->GetInputCount(), expected) << given;
  }
}

TEST(JobTest, InputsHoldReferences) {
  auto job = Make<SumJob>(2, 0);
  auto data = Make<Number>(5);
  EXPECT_FALSE(job->IsReady());
  EXPECT_TRUE(job->SetInput(0, data.Get()));
  EXPECT_EQ(data->RefCount(), 2);
  EXPECT_TRUE(job->HasInput(0));
  EXPECT_FALSE(job->HasInput(1));
  EXPECT_FALSE(job->HasInput(2));  // beyond the input count
  // Slot 4 lies past the four-slot array. Slot 2 would be accepted, although this job counts only
  // two inputs.
  EXPECT_FALSE(job->SetInput(4, data.Get()));
  EXPECT_TRUE(job->SetInput(1, data.Get()));
  EXPECT_TRUE(job->IsReady());
  EXPECT_TRUE(job->SetInput(0, nullptr));
  // The count was 3 with both slots filled; clearing slot 0 gave one back, which leaves the local
  // pointer and slot 1.
  EXPECT_EQ(data->RefCount(), 2);
}

TEST(JobTest, DeliverResultMovesTheResultOrMarksTheConsumerSkipped) {
  auto consumer = Make<SumJob>(2, 0);
  auto good = Make<SumJob>(0, 3);
  auto bad = Make<SumJob>(0, 0, true);
  good->SetConsumer(consumer.Get(), 0);
  bad->SetConsumer(consumer.Get(), 1);

  ASSERT_TRUE(good->Execute());
  EXPECT_EQ(Job::DeliverResult(good.Get()).Get(), consumer.Get());
  // The result was moved and not shared, so the producer no longer holds it.
  EXPECT_EQ(good->GetResult(), nullptr);
  EXPECT_EQ(ValueOf(consumer->GetInput(0)), 3);
  EXPECT_FALSE(consumer->IsSkipped());

  EXPECT_FALSE(bad->Execute());
  EXPECT_EQ(Job::DeliverResult(bad.Get()).Get(), consumer.Get());
  EXPECT_TRUE(consumer->HasInput(1));
  EXPECT_TRUE(consumer->IsSkipped());
  // Slot 1 holds only the placeholder, yet that is enough for readiness; without it a skipped job
  // could never be submitted.
  EXPECT_TRUE(consumer->IsReady());

  // A skipped job fails without running.
  EXPECT_FALSE(consumer->Execute());
  EXPECT_TRUE(consumer->HasFailed());
  EXPECT_EQ(consumer->runs.load(), 0);

  auto loner = Make<SumJob>(0, 1);
  EXPECT_FALSE(Job::DeliverResult(loner.Get()));
  // The last valid slot is 3, so a consumer set with slot 4 is treated like no consumer at all.
  loner->SetConsumer(consumer.Get(), 4);
  EXPECT_FALSE(Job::DeliverResult(loner.Get()));
}

// Three jobs: two producers feeding the two inputs of a consumer.
struct Diamond {
  Diamond() {
    // The temporary pointer drops its reference at the end of the statement; from then on the one
    // held by the graph keeps the job alive.
    left = graph.AddJob(Make<SumJob>(0, 0).Get());
    right = graph.AddJob(Make<SumJob>(0, 0).Get());
    sum = graph.AddJob(Make<SumJob>(2, 0).Get());
  }
  JobGraph graph;
  int32_t left, right, sum;
};

TEST(JobGraphTest, AddEdgeRefusesWhatWouldBreakTheGraph) {
  Diamond d;
  ASSERT_TRUE(d.graph.AddEdge(d.left, d.sum, 0));
  struct Case {
    const char* what;
    int32_t source, target, slot;
  };
  // Each case breaks a single rule and keeps the others, so a refusal can be pinned on that rule.
  // Slot 1 is free and the right job feeds nobody yet.
  const Case refused[] = {
      {"negative source", -1, d.sum, 1},
      {"target out of range", d.right, 3, 1},
      {"slot beyond the target's inputs", d.right, d.sum, 2},
      {"negative slot", d.right, d.sum, -1},
      {"source already feeds a consumer", d.left, d.sum, 1},
      {"slot already fed by an edge", d.right, d.sum, 0},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(d.graph.AddEdge(c.source, c.target, c.slot)) << c.what;
  }
  auto data = Make<Number>(1);
  d.graph.GetJob(d.sum)->SetInput(1, data.Get());
  EXPECT_FALSE(d.graph.AddEdge(d.right, d.sum, 1)) << "slot already holds data";
  EXPECT_EQ(d.graph.FindConsumer(d.left), d.sum);
  EXPECT_EQ(d.graph.FindConsumer(d.right), -1);
  EXPECT_EQ(d.graph.GetJob(9), nullptr);
}

TEST(JobGraphTest, ValidationWantsEverySlotFedExactlyOnceAndNoCycle) {
  {
    Diamond d;
    ASSERT_TRUE(d.graph.AddEdge(d.left, d.sum, 0));
    ASSERT_TRUE(d.graph.AddEdge(d.right, d.sum, 1));
    EXPECT_TRUE(d.graph.Validate());
  }
  {
    Diamond d;
    ASSERT_TRUE(d.graph.AddEdge(d.left, d.sum, 0));
    EXPECT_FALSE(d.graph.Validate()) << "slot 1 neither fed nor preset";
  }
  {
    Diamond d;
    ASSERT_TRUE(d.graph.AddEdge(d.left, d.sum, 0));
    ASSERT_TRUE(d.graph.AddEdge(d.right, d.sum, 1));
    auto data = Make<Number>(1);
    // Set after the edge, because AddEdge would have refused a filled slot. Validate now counts
    // two feeds for slot 1.
    d.graph.GetJob(d.sum)->SetInput(1, data.Get());
    EXPECT_FALSE(d.graph.Validate()) << "slot 1 fed by an edge and preset";
  }
  {
    // Every slot here is fed exactly once, so only the cycle check can make Validate fail.
    JobGraph loop;
    const int32_t a = loop.AddJob(Make<SumJob>(1, 0).Get());
    const int32_t b = loop.AddJob(Make<SumJob>(1, 0).Get());
    const int32_t c = loop.AddJob(Make<SumJob>(1, 0).Get());
    ASSERT_TRUE(loop.AddEdge(a, b, 0));
    ASSERT_TRUE(loop.AddEdge(b, c, 0));
    ASSERT_TRUE(loop.AddEdge(c, a, 0));
    EXPECT_TRUE(loop.HasCycle(a));
    EXPECT_FALSE(loop.Validate()) << "chain looping back to its start";
  }
}

TEST(JobControllerTest, GraphRunsToTheEndAcrossPools) {
  JobController controller;
  controller.AddWorkerPool(2);
  controller.AddWorkerPool(1);
  controller.MapType(7, 1);

  JobGraph graph;
  auto a = Make<SumJob>(0, 2);
  auto b = Make<SumJob>(0, 3, false, 7);
  auto sum = Make<SumJob>(2, 10);
  auto top = Make<SumJob>(1, 100, false, 7);
  const int32_t ia = graph.AddJob(a.Get()), ib = graph.AddJob(b.Get());
  const int32_t isum = graph.AddJob(sum.Get()), itop = graph.AddJob(top.Get());
  ASSERT_TRUE(graph.AddEdge(ia, isum, 0));
  ASSERT_TRUE(graph.AddEdge(ib, isum, 1));
  ASSERT_TRUE(graph.AddEdge(isum, itop, 0));
  ASSERT_TRUE(graph.Submit(&controller));
  // No Update has run yet, so the two jobs without inputs are still queued: one on pool 0, and the
  // one of type 7 on pool 1.
  EXPECT_EQ(controller.GetPendingCount(), 2u);
  EXPECT_EQ(controller.GetPendingCount(1), 1u);

  ASSERT_TRUE(RunToIdle(controller));
  EXPECT_FALSE(top->HasFailed());
  ASSERT_NE(top->GetResult(), nullptr);
  // 2 and 3 arrive at the sum job, which adds 10 to make 15; the top job adds 100.
  EXPECT_EQ(ValueOf(top->GetResult()), 115);
  for (auto* job : {a.Get(), b.Get(), sum.Get(), top.Get()}) {
    EXPECT_EQ(static_cast<SumJob*>(job)->runs.load(), 1);
    EXPECT_FALSE(pthread_equal(static_cast<SumJob*>(job)->ranOn, pthread_self()));
  }
}

TEST(JobControllerTest, FailureSkipsEveryJobDownTheGraph) {
  JobController controller;
  controller.AddWorkerPool(2);
  JobGraph graph;
  auto producer = Make<SumJob>(0, 0, true);
  auto middle = Make<SumJob>(1, 0);
  auto last = Make<SumJob>(1, 0);
  const int32_t ip = graph.AddJob(producer.Get());
  const int32_t im = graph.AddJob(middle.Get());
  const int32_t il = graph.AddJob(last.Get());
  ASSERT_TRUE(graph.AddEdge(ip, im, 0));
  ASSERT_TRUE(graph.AddEdge(im, il, 0));
  ASSERT_TRUE(graph.Submit(&controller));
  ASSERT_TRUE(RunToIdle(controller));
  EXPECT_EQ(producer->runs.load(), 1);
  EXPECT_TRUE(middle->IsSkipped());
  EXPECT_TRUE(last->IsSkipped());
  EXPECT_EQ(middle->runs.load(), 0);
  EXPECT_EQ(last->runs.load(), 0);
  // A job counts as successful until Execute says otherwise, so this shows that the skipped job
  // was still taken through Execute, though its Run was never called.
  EXPECT_TRUE(last->HasFailed());
}

TEST(JobControllerTest, InlineJobRunsOnTheDispatchingThread) {
  JobController controller;
  controller.AddWorkerPool(1);
  auto job = Make<SumJob>(0, 1);
  job->SetRunInline(true);
  ASSERT_TRUE(controller.Submit(job.Get()));
  ASSERT_TRUE(RunToIdle(controller));
  EXPECT_EQ(job->runs.load(), 1);
  // The test's thread calls Update, so that is where an inline job has to run.
  EXPECT_TRUE(pthread_equal(job->ranOn, pthread_self()));
}

TEST(JobControllerTest, SubmitRefusesAJobThatIsNotReady) {
  JobController controller;
  controller.AddWorkerPool(1);
  auto waiting = Make<SumJob>(1, 0);
  EXPECT_FALSE(controller.Submit(waiting.Get()));
  EXPECT_EQ(controller.GetPendingCount(), 0u);
}

class CountingPool : public WorkerPool {
 public:
  explicit CountingPool(int32_t threads) : WorkerPool(threads) {}
  bool RunTask(Thread::Entry entry, void* argument) override {
    const bool started = WorkerPool::RunTask(entry, argument);
    // Counts only the tasks that were really started, so a refused attempt does not raise the
    // number.
    tasks += started ? 1 : 0;
    return started;
  }
  std::atomic<int> tasks{0};
};

class CountingController : public JobController {
 public:
  // AddWorkerPool calls this after construction, so the override takes effect. The pointers kept
  // here are borrowed; the base class deletes the pools.
  WorkerPool* CreateWorkerPool(int32_t threads) override {
    auto* pool = new CountingPool(threads);
    pools.push_back(pool);
    return pool;
  }
  std::vector<CountingPool*> pools;
};

TEST(JobControllerTest, PoolRunsNoMoreJobsAtOnceThanItHasThreads) {
  CountingController controller;
  controller.AddWorkerPool(2);
  std::atomic<bool> hold{true};
  std::vector<Lock::RefPtr<SumJob>> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(Make<SumJob>(0, i));
    jobs.back()->hold = &hold;
    ASSERT_TRUE(controller.Submit(jobs.back().Get()));
  }
  const auto running = [&] {
    int n = 0;
    for (const auto& job : jobs) n += job->runs.load();
    return n;
  };
  // Steps the controller until two held jobs are inside Run. A started task may need a moment to
  // get there, so one Update is not enough to tell.
  for (int i = 0; i < 10000 && running() < 2; ++i) {
    controller.Update();
    usleep(1000);
  }
  ASSERT_EQ(running(), 2);
  // Both threads are taken: a pass that handed out more would do it now.
  for (int i = 0; i < 20; ++i) {
    controller.Update();
  }
  EXPECT_EQ(controller.pools[0]->tasks.load(), 2);
  // Five submitted less two running leaves three. Once hold is cleared they follow, and the task
  // count ends at 5.
  EXPECT_EQ(controller.GetPendingCount(), 3u);
  hold = false;
  ASSERT_TRUE(RunToIdle(controller));
  EXPECT_EQ(controller.pools[0]->tasks.load(), 5);
}

TEST(JobControllerTest, WaitIdleDropsPendingJobsAndWaitsForRunningOnes) {
  JobController controller;
  controller.AddWorkerPool(1);
  std::atomic<bool> hold{true};
  auto running = Make<SumJob>(0, 1);
  running->hold = &hold;
  auto queued = Make<SumJob>(0, 2);
  ASSERT_TRUE(controller.Submit(running.Get()));
  ASSERT_TRUE(controller.Submit(queued.Get()));
  controller.Update();
  // Run must have been entered before WaitIdle is called, so that there is a running job to wait
  // for.
  while (running->runs.load() == 0) {
    usleep(1000);
  }
  // Taken here because the release thread needs the id of this thread, not its own.
  const pid_t idler = Corvanta::Threads::testing::CurrentThreadId();
  std::thread release([&] {
    // Let the job end only once WaitIdle waits for it.
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(idler));
    hold = false;
  });
  controller.WaitIdle();
  release.join();
  EXPECT_EQ(controller.GetPendingCount(), 0u);
  EXPECT_EQ(queued->runs.load(), 0);
  EXPECT_EQ(running->RefCount(), 1);  // the pool gave its reference back

  // WaitIdle has stopped the pool, so it must be resumed before it takes work again. The dropped
  // job never ran and can be submitted a second time.
  controller.Resume();
  ASSERT_TRUE(controller.Submit(queued.Get()));
  ASSERT_TRUE(RunToIdle(controller));
  EXPECT_EQ(queued->runs.load(), 1);
}

}  // namespace
}  // namespace Corvanta::Jobs
