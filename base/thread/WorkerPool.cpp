/*
 * Jobs travel from the pending queue through Pump and Dispatch to a pool thread, and come back
 * through the completed queue to TakeCompleted. Dispatch adds one reference for this trip, the raw
 * pointer in the completed queue carries it, and TakeCompleted takes it over. While the stopping
 * flag is set, nothing is dispatched and finished jobs are dropped when taken.
 */
#include "base/thread/WorkerPool.h"

#include <sched.h>

namespace Corvanta::Jobs {
namespace {

// Allocated by Dispatch and deleted by TaskBody, or by Dispatch itself when the task is refused.
struct TaskRecord {
  Job* job;  // one reference
  Util::ThreadSafeQueue<Job*>* completed;
};

}  // namespace

WorkerPool::WorkerPool(int32_t threadCount) : m_threadCount(threadCount) {
  // A negative count becomes 0 here, as a cast alone would ask for billions of threads. Pump then
  // dispatches nothing, since its loop never starts.
  const auto count = static_cast<uint32_t>(threadCount > 0 ? threadCount : 0);
  m_threads.Create(count, count);
}

WorkerPool::~WorkerPool() {
  // The threads first: a task still running pushes its job afterwards.
  m_threads.Destroy();
  Job* job = nullptr;
  while (m_completed.TryPop(job)) {
    job->Release();
  }
}

bool WorkerPool::RunTask(Thread::Entry entry, void* argument) {
  return ThreadPool::RunDetached(&m_threads, entry, argument, false, 0);
}

int32_t WorkerPool::TaskBody(void* argument) {
  auto* record = static_cast<TaskRecord*>(argument);
  record->job->Execute();
  // The reference passes to the queue here. The job may be taken and released at once by another
  // thread, so it must not be used after this.
  record->completed->Push(record->job);
  sched_yield();
  delete record;
  return 0;
}

bool WorkerPool::Dispatch(Job* job) {
  if (IsStopping()) {
    return false;
  }
  job->AddRef();
  auto* record = new TaskRecord{job, &m_completed};
  if (job->IsRunInline()) {
    TaskBody(record);
  } else if (!RunTask(TaskBody, record)) {
    // The task never started, so the reference and the record are taken back here.
    job->Release();
    delete record;
    return false;
  }
  m_outstanding.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool WorkerPool::Pump() {
  if (IsStopping()) {
    while (!m_completed.IsEmpty()) {
      TakeCompleted();
    }
  }
  // Hands over at most one job per configured thread in each step. The job leaves the queue only
  // after a successful Dispatch, so a refused one stays at the front for the next call.
  for (int32_t i = 0; i < m_threadCount && !m_pending.IsEmpty(); ++i) {
    Lock::RefPtr<Job> front = m_pending.Front();
    if (!Dispatch(front.Get())) {
      break;
    }
    m_pending.DropFront();
  }
  return m_outstanding.load(std::memory_order_acquire) != 0 || !m_pending.IsEmpty() || !m_completed.IsEmpty();
}

Lock::RefPtr<Job> WorkerPool::TakeCompleted() {
  Job* job = nullptr;
  if (!m_completed.TryPop(job)) {
    return {};
  }
  m_outstanding.fetch_sub(1, std::memory_order_acq_rel);
  // Adopt takes over the queue's reference without adding another. When stopping, this local drops
  // it on return, but the job has already been taken off the outstanding count.
  Lock::RefPtr<Job> taken = Lock::RefPtr<Job>::Adopt(job);
  if (IsStopping()) {
    return {};
  }
  return taken;
}

void WorkerPool::Cancel() {
  Lock::RefPtr<Job> dropped;
  while (m_pending.TryPop(dropped)) {
    dropped.Reset();
  }
  m_stopping.store(true, std::memory_order_release);
  // Tasks still running finish later and push their jobs then; Pump drains those while the flag is
  // set, and the destructor releases what is left.
  while (!m_completed.IsEmpty()) {
    TakeCompleted();
  }
}

void WorkerPool::Resume() { m_stopping.store(false, std::memory_order_release); }

void WorkerPool::AddPending(Job* job) { m_pending.Push(Lock::RefPtr<Job>(job)); }

void WorkerPool::CompleteWithoutRunning(Job* job) {
  job->Execute();
  // The queue entry needs a reference of its own, and the count added below balances the one
  // TakeCompleted subtracts.
  job->AddRef();
  m_completed.Push(job);
  m_outstanding.fetch_add(1, std::memory_order_acq_rel);
}

int32_t WorkerPool::GetRunningCount() const {
  // Completed jobs stay in the outstanding count until taken: with 5 outstanding and 2 completed,
  // 3 are running.
  return m_outstanding.load(std::memory_order_acquire) - static_cast<int32_t>(m_completed.Size());
}

}  // namespace Corvanta::Jobs
