/*
 * Runs tasks on reusable threads that sleep between them. Run takes a worker from AcquireWorker,
 * waits for its idle signal, fills in the task and signals start; WorkerLoop then runs the entry,
 * puts the worker back in m_idle and signals idle again. A null entry at wake-up tells the loop to
 * end, which is how DestroyWorker stops it. The pool's mutex guards both lists and the open count,
 * but is not held while a task runs.
 */
#include "base/thread/ThreadPool.h"

#include <algorithm>
#include <mutex>

#include "base/thread/internal/PoolWorker.h"
#include "base/thread/internal/ThreadObject.h"

namespace Corvanta {
namespace {

Lock::Mutex& DefaultPoolMutex() {
  static Lock::Mutex& mutex = *new Lock::Mutex;
  return mutex;
}

ThreadPool* g_defaultPool = nullptr;

// Finishes the task the worker holds when the worker's thread is cancelled in
// the middle of it, so that the task's waiters and its references are not
// left hanging.
class TaskInHand {
 public:
  explicit TaskInHand(ThreadPool::Worker* worker) : m_worker(worker) {}
  ~TaskInHand() {
    // On the normal path the loop has already cleared currentTask, so this finds null and does
    // nothing.
    Thread::Object* task = m_worker->currentTask.exchange(nullptr, std::memory_order_acq_rel);
    if (task == nullptr) {
      return;
    }
    task->runState.store(Thread::kFinished, std::memory_order_release);
    Thread::Release(task);
    m_worker->entry.store(nullptr, std::memory_order_release);
    // Lets DestroyWorker pass its wait on idle although the loop will not signal again. The
    // cancelled worker does not return to m_idle, so no later task is given to its ended thread.
    m_worker->idle.Signal();
  }

 private:
  ThreadPool::Worker* m_worker;
};

}  // namespace

int32_t ThreadPool::WorkerLoop(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  worker->idle.Signal();
  worker->start.Wait();
  while (Thread::Entry entry = worker->entry.load(std::memory_order_acquire)) {
    {
      TaskInHand inHand(worker);
      Thread::Object* task = worker->currentTask.load(std::memory_order_acquire);
      task->runState.store(Thread::kRunning, std::memory_order_release);
      task->exitCode.store(entry(worker->argument), std::memory_order_release);
      // Stored after the exit code, so a waiter that sees the task finished can read its result.
      task->runState.store(Thread::kFinished, std::memory_order_release);
      worker->currentTask.store(nullptr, std::memory_order_release);
      Thread::Release(task);
      worker->argument = nullptr;
      // Must be cleared before the worker is listed and signals idle; later, it could wipe out the
      // entry of the next task.
      worker->entry.store(nullptr, std::memory_order_release);
    }
    {
      std::lock_guard<Lock::Mutex> hold(worker->pool->m_mutex);
      worker->pool->m_idle.push_back(worker);
    }
    worker->idle.Signal();
    worker->start.Wait();
  }
  // Ended while holding a suspended task that was never resumed: it will
  // not run, so it finishes here and its waiters pass.
  if (Thread::Object* task = worker->currentTask.exchange(nullptr, std::memory_order_acq_rel)) {
    task->runState.store(Thread::kFinished, std::memory_order_release);
    Thread::Release(task);
  }
  worker->idle.Signal();
  return 0;
}

ThreadPool::Worker* ThreadPool::NewWorker(size_t stackSize) {
  auto* worker = new Worker();
  worker->pool = this;
  worker->start.Create();
  worker->idle.Create();
  if (!worker->start.IsValid() || !worker->idle.IsValid() ||
      !Thread::Create(WorkerLoop, worker, &worker->thread, kWorkerName, false, stackSize)) {
    delete worker;
    return nullptr;
  }
  return worker;
}

// The wait on idle lasts until a running task is done. The worker may be deleted only after its
// thread has been waited for, because the loop uses it up to its last signal.
void ThreadPool::DestroyWorker(Worker* worker) {
  worker->entry.store(nullptr, std::memory_order_release);
  worker->start.Signal();
  worker->idle.Wait();
  worker->idle.Signal();
  Thread::Wait(worker->thread);
  Thread::Release(worker->thread);
  delete worker;
}

void ThreadPool::Create(uint32_t workerCount, uint32_t maximum) {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  m_maximum = maximum;
  for (uint32_t i = 0; i < workerCount; ++i) {
    if (Worker* worker = NewWorker(0)) {
      m_idle.push_back(worker);
      m_all.push_back(worker);
    }
  }
  // Counts the workers that really started. If none did, the pool stays closed and AcquireWorker
  // returns null.
  m_openCount = static_cast<uint32_t>(m_all.size());
}

void ThreadPool::Destroy() {
  std::vector<Worker*> workers;
  {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    m_idle.clear();
    m_openCount = 0;
    workers = m_all;
  }
  // Done without the mutex, since a worker that finishes a task needs it to put itself back.
  for (Worker* worker : workers) {
    DestroyWorker(worker);
  }
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  // Workers that finished a task during the shutdown put themselves back.
  m_idle.clear();
  m_all.clear();
}

// Prefers an idle worker, so stackSize matters only when a new one is started. With Create(1, 2),
// two tasks can run at once: the second starts a new worker, and a third gets null until one is
// idle.
ThreadPool::Worker* ThreadPool::AcquireWorker(size_t stackSize) {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  if (m_openCount == 0) {
    return nullptr;
  }
  if (!m_idle.empty()) {
    Worker* worker = m_idle.back();
    m_idle.pop_back();
    return worker;
  }
  if (m_maximum != 0 && m_all.size() >= m_maximum) {
    return nullptr;
  }
  Worker* worker = NewWorker(stackSize);
  if (worker != nullptr) {
    m_all.push_back(worker);
  }
  return worker;
}

bool ThreadPool::Run(ThreadPool* pool, Thread::Entry entry, void* argument, Thread::Object** task, bool startSuspended,
                     size_t stackSize) {
  if (task != nullptr) {
    *task = nullptr;
  }
  if (pool == nullptr) {
    pool = CreateDefault();
  }
  Worker* worker = pool->AcquireWorker(stackSize);
  if (worker == nullptr) {
    return false;
  }
  // A new worker signals idle once its thread runs, a reused one after listing itself, so the
  // fields below are not written while the loop still clears them.
  worker->idle.Wait();
  Thread::Object* object = Thread::internal::NewTaskObject(entry, argument, startSuspended, worker);
  worker->thread->poolWorker.store(worker, std::memory_order_release);
  worker->argument = argument;
  worker->currentTask.store(object, std::memory_order_release);
  // Stored after the argument and task, so the loop sees both once it loads the entry.
  worker->entry.store(entry, std::memory_order_release);
  if (task != nullptr) {
    *task = object;
  } else {
    Thread::Release(object);
  }
  // A suspended task leaves the worker asleep in start.Wait until it is resumed or the pool is
  // destroyed.
  if (!startSuspended) {
    worker->start.Signal();
  }
  return true;
}

bool ThreadPool::RunDetached(ThreadPool* pool, Thread::Entry entry, void* argument, bool startSuspended,
                             size_t stackSize) {
  return Run(pool, entry, argument, nullptr, startSuspended, stackSize);
}

bool ThreadPool::RunOnDefault(Thread::Entry entry, void* argument, Thread::Object** task, bool startSuspended,
                              size_t stackSize) {
  return Run(nullptr, entry, argument, task, startSuspended, stackSize);
}

ThreadPool* ThreadPool::CreateDefault() {
  std::lock_guard<Lock::Mutex> hold(DefaultPoolMutex());
  if (g_defaultPool == nullptr) {
    g_defaultPool = new ThreadPool();
    g_defaultPool->Create(1, 0);
  }
  return g_defaultPool;
}

void ThreadPool::DestroyDefault() {
  ThreadPool* pool = nullptr;
  {
    std::lock_guard<Lock::Mutex> hold(DefaultPoolMutex());
    pool = g_defaultPool;
    g_defaultPool = nullptr;
  }
  // Deleted outside the mutex: this waits for running tasks, and one of them may call
  // CreateDefault, which takes the same mutex.
  delete pool;
}

size_t ThreadPool::GetWorkerCount() const {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  return m_all.size();
}

size_t ThreadPool::GetIdleCount() const {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  return m_idle.size();
}

}  // namespace Corvanta
