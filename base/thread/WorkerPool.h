#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/lock/RefPtr.h"
#include "base/lock/ThreadSafeQueue.h"
#include "base/thread/Job.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadPool.h"

namespace Corvanta::Jobs {

// Runs the jobs of one type on a thread pool of its own: jobs wait in the
// pending queue, are dispatched while threads are free and come back through
// the completed queue.
class WorkerPool {
 public:
  explicit WorkerPool(int32_t threadCount);
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts entry(argument) on a pool thread.
  virtual bool RunTask(Thread::Entry entry, void* argument);

  // Runs the job on a pool thread, or on this one when it runs inline.
  bool Dispatch(Job* job);
  // One step: dispatches pending jobs while threads are free. True while
  // anything is pending, running or completed and not yet taken.
  bool Pump();
  // The next completed job, or null (also while stopping).
  Lock::RefPtr<Job> TakeCompleted();
  void Cancel();
  void Resume();

  void AddPending(Job* job);
  // A skipped job goes straight to the completed queue without running.
  void CompleteWithoutRunning(Job* job);

  size_t GetPendingCount() const { return m_pending.Size(); }
  int32_t GetRunningCount() const;
  size_t GetCompletedCount() const { return m_completed.Size(); }
  int32_t GetThreadCount() const { return m_threadCount; }
  bool IsStopping() const { return m_stopping.load(std::memory_order_acquire); }

 private:
  static int32_t TaskBody(void* argument);

  int32_t m_threadCount;
  // Tasks handed to threads and not yet taken back.
  std::atomic<int32_t> m_outstanding{0};
  std::atomic<bool> m_stopping{false};
  ThreadPool m_threads;
  Util::ThreadSafeQueue<Lock::RefPtr<Job>> m_pending;
  // Each entry carries one reference.
  Util::ThreadSafeQueue<Job*> m_completed;
};

}  // namespace Corvanta::Jobs
