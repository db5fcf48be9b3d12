/*
 * Runs small tasks on local pools and on the global one, and checks results, reuse, limits,
 * suspension and shutdown. Tests steer RunTask through the atomics in Task: runs shows that it has
 * started, and release decides when it may end. Where a test depends on a worker being idle again,
 * it polls GetIdleCount, because Wait can return before the worker is listed.
 */
#include "base/thread/ThreadPool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace Corvanta {
namespace {

struct Task {
  std::atomic<int> runs{0};
  // True by default, so a task ends at once; a test sets it to false to keep a worker busy.
  std::atomic<bool> release{true};
  Thread::Object* seenCurrent = nullptr;
  char seenName[64] = {};
};

int32_t RunTask(void* argument) {
  auto* task = static_cast<Task*>(argument);
  task->seenCurrent = Thread::GetCurrent();
  // Raised before the loop, so a test can see that the task has started while it is still held.
  ++task->runs;
  while (!task->release.load()) {
    usleep(1000);
  }
  return 11;
}

int32_t RecordWorkerName(void* argument) {
  auto* task = static_cast<Task*>(argument);
  // The task object has no name; the worker's system thread carries the
  // pool's name, cut to what the system keeps.
  EXPECT_STREQ(Thread::GetName(nullptr), "");
  pthread_getname_np(pthread_self(), task->seenName, sizeof task->seenName);
  ++task->runs;
  return 0;
}

TEST(ThreadPoolTest, TaskRunsOnAWorkerAndIsWaitedForLikeAThread) {
  ThreadPool pool;
  pool.Create(1, 0);
  Task task;
  Thread::Object* object = nullptr;
  ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &task, &object, false, 0));
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(Thread::Wait(object));
  EXPECT_EQ(task.runs.load(), 1);
  EXPECT_EQ(task.seenCurrent, object);
  EXPECT_EQ(Thread::GetExitCode(object), 11);
  EXPECT_FALSE(Thread::IsAlive(object));
  // Waiting again for a finished task returns at once, as the caller's reference keeps the object
  // valid.
  EXPECT_TRUE(Thread::Wait(object));
  Thread::Release(object);
}

TEST(ThreadPoolTest, WorkersAreReusedAcrossTasks) {
  ThreadPool pool;
  pool.Create(1, 0);
  for (int i = 0; i < 5; ++i) {
    Task task;
    Thread::Object* object = nullptr;
    ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &task, &object, false, 0));
    Thread::Wait(object);
    Thread::Release(object);
    // The worker puts itself back just after the task's end is visible.
    while (pool.GetIdleCount() == 0) {
      usleep(1000);
    }
  }
  EXPECT_EQ(pool.GetWorkerCount(), 1u);
}

TEST(ThreadPoolTest, MaximumRefusesATaskUntilAWorkerIsIdle) {
  ThreadPool pool;
  pool.Create(1, 2);
  Task first, second, third;
  first.release = false;
  second.release = false;
  Thread::Object* a = nullptr;
  Thread::Object* b = nullptr;
  Thread::Object* c = nullptr;
  ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &first, &a, false, 0));
  ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &second, &b, false, 0));
  // Both workers are held by release and the maximum is 2, so the third task is refused and not
  // queued.
  EXPECT_FALSE(ThreadPool::Run(&pool, RunTask, &third, &c, false, 0));
  EXPECT_EQ(c, nullptr);
  first.release = true;
  Thread::Wait(a);
  while (pool.GetIdleCount() == 0) {
    usleep(1000);
  }
  EXPECT_TRUE(ThreadPool::Run(&pool, RunTask, &third, &c, false, 0));
  second.release = true;
  Thread::Wait(b);
  Thread::Wait(c);
  EXPECT_EQ(third.runs.load(), 1);
  EXPECT_EQ(pool.GetWorkerCount(), 2u);
  Thread::Release(a);
  Thread::Release(b);
  Thread::Release(c);
}

TEST(ThreadPoolTest, PoolWithoutWorkersAcceptsNoWork) {
  ThreadPool pool;
  // The maximum of 0 means no limit, yet a pool that starts with no workers stays closed.
  pool.Create(0, 0);
  Task task;
  Thread::Object* object = nullptr;
  EXPECT_FALSE(ThreadPool::Run(&pool, RunTask, &task, &object, false, 0));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(task.runs.load(), 0);
}

TEST(ThreadPoolTest, SuspendedTaskRunsOnlyAfterResume) {
  ThreadPool pool;
  pool.Create(1, 0);
  Task task;
  Thread::Object* object = nullptr;
  ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &task, &object, true, 0));
  // The worker sleeps before and after alike, so no event tells a start that
  // should not be; the pause gives a wrongly started task time to run.
  usleep(30000);
  EXPECT_EQ(task.runs.load(), 0);
  EXPECT_EQ(Thread::GetRunState(object), Thread::kSuspended);
  EXPECT_TRUE(Thread::Resume(object));
  EXPECT_TRUE(Thread::Wait(object));
  EXPECT_EQ(task.runs.load(), 1);
  Thread::Release(object);
}

TEST(ThreadPoolTest, DestroyLetsARunningTaskFinish) {
  Task task;
  task.release = false;
  Thread::Object* object = nullptr;
  {
    ThreadPool pool;
    pool.Create(1, 0);
    ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &task, &object, false, 0));
    // Makes sure the task is in progress, so that Destroy meets a busy worker and not one yet to
    // wake.
    while (task.runs.load() == 0) {
      usleep(1000);
    }
    // Has to be set before the pool leaves its scope, since Destroy waits for the task to end.
    task.release = true;
  }
  EXPECT_EQ(Thread::GetRunState(object), Thread::kFinished);
  EXPECT_EQ(Thread::GetExitCode(object), 11);
  Thread::Release(object);
}

TEST(ThreadPoolTest, DestroyFinishesASuspendedTaskThatWasNeverResumed) {
  Task task;
  Thread::Object* object = nullptr;
  {
    ThreadPool pool;
    pool.Create(1, 0);
    ASSERT_TRUE(ThreadPool::Run(&pool, RunTask, &task, &object, true, 0));
  }
  EXPECT_FALSE(Thread::IsAlive(object));
  EXPECT_TRUE(Thread::Wait(object));
  // The worker gave back its reference when it ended, which leaves the caller's.
  EXPECT_EQ(Thread::GetRefCount(object), 1);
  Thread::Release(object);
}

TEST(ThreadPoolTest, GlobalPoolIsCreatedOnFirstUseWithNamedWorkers) {
  Task task;
  Thread::Object* object = nullptr;
  ASSERT_TRUE(ThreadPool::RunOnDefault(RecordWorkerName, &task, &object, false, 0));
  Thread::Wait(object);
  Thread::Release(object);
  // Linux keeps 15 characters of a thread name, which cuts the pool's worker name here.
  EXPECT_STREQ(task.seenName, "Corvanta Thread");
  ASSERT_TRUE(ThreadPool::RunDetached(nullptr, RunTask, &task, false, 0));
  // A detached task has no object to wait for, so its run is counted: one from RecordWorkerName,
  // the second from RunTask.
  while (task.runs.load() < 2) {
    usleep(1000);
  }
  // Also ends the worker before task goes out of scope, as RunTask still reads release after
  // raising runs.
  ThreadPool::DestroyDefault();
}

}  // namespace
}  // namespace Corvanta
