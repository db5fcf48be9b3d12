/*
 * Moves jobs through the worker pools under one mutex. Submit puts a ready job on the pool its
 * type maps to; Update takes finished jobs back, delivers their results, submits consumers that
 * became ready and then pumps the pools. Results reach their consumers only while the owner keeps
 * calling Update.
 */
#include "base/thread/JobController.h"

#include <mutex>

#include "base/thread/Thread.h"

namespace Corvanta::Jobs {
namespace {

constexpr uint32_t kIdlePollMs = 10;

}  // namespace

JobController::~JobController() {
  // The controller owns its pools, including those an override of CreateWorkerPool returns, so
  // they must come from new.
  for (WorkerPool* pool : m_pools) {
    delete pool;
  }
}

WorkerPool* JobController::CreateWorkerPool(int32_t threadCount) { return new WorkerPool(threadCount); }

int32_t JobController::AddWorkerPool(int32_t threadCount) {
  WorkerPool* pool = CreateWorkerPool(threadCount);
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  m_pools.push_back(pool);
  return static_cast<int32_t>(m_pools.size()) - 1;
}

void JobController::MapType(int32_t type, int32_t poolIndex) {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  m_typeToPool[type] = poolIndex;
}

// Reads both tables without locking, so the caller must hold m_mutex. MapType does not check its
// index: a type mapped to pool 3 when there are two gives null here, and Submit returns false.
WorkerPool* JobController::PoolFor(const Job* job) const {
  int32_t index = 0;
  auto mapped = m_typeToPool.find(job->GetType());
  if (mapped != m_typeToPool.end()) {
    index = mapped->second;
  }
  if (index < 0 || static_cast<size_t>(index) >= m_pools.size()) {
    return nullptr;
  }
  return m_pools[index];
}

bool JobController::Submit(Job* job) {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  if (job == nullptr || !job->IsReady()) {
    return false;
  }
  WorkerPool* pool = PoolFor(job);
  if (pool == nullptr) {
    return false;
  }
  if (job->IsSkipped()) {
    pool->CompleteWithoutRunning(job);
  } else {
    pool->AddPending(job);
  }
  return true;
}

bool JobController::Update() {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  for (WorkerPool* pool : m_pools) {
    while (Lock::RefPtr<Job> done = pool->TakeCompleted()) {
      Lock::RefPtr<Job> consumer = Job::DeliverResult(done.Get());
      if (consumer && consumer->IsReady()) {
        // Submit locks m_mutex again on this thread, so Lock::Mutex has to let its owner do that.
        Submit(consumer.Get());
      }
    }
  }
  bool busy = false;
  for (WorkerPool* pool : m_pools) {
    // Pump stands first: with busy on the left, the || would leave out the pools after the first
    // busy one.
    busy = pool->Pump() || busy;
  }
  return busy;
}

void JobController::CancelAll() {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  for (WorkerPool* pool : m_pools) {
    pool->Cancel();
  }
}

void JobController::WaitIdle() {
  CancelAll();
  for (;;) {
    bool running = false;
    {
      std::lock_guard<Lock::Mutex> hold(m_mutex);
      for (WorkerPool* pool : m_pools) {
        pool->Pump();
        running = running || pool->GetRunningCount() > 0;
      }
    }
    if (!running) {
      return;
    }
    // Sleeps with the mutex free so that other threads can use the controller. The return may lag
    // the last job's end by about 10 ms.
    Thread::Sleep(kIdlePollMs);
  }
}

void JobController::Resume() {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  for (WorkerPool* pool : m_pools) {
    pool->Resume();
  }
}

size_t JobController::GetPendingCount() const {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  size_t count = 0;
  for (const WorkerPool* pool : m_pools) {
    count += pool->GetPendingCount();
  }
  return count;
}

size_t JobController::GetPendingCount(int32_t poolIndex) const {
  std::lock_guard<Lock::Mutex> hold(m_mutex);
  if (poolIndex < 0 || static_cast<size_t>(poolIndex) >= m_pools.size()) {
    return 0;
  }
  return m_pools[poolIndex]->GetPendingCount();
}

}  // namespace Corvanta::Jobs
