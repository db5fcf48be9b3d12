#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/lock/Mutex.h"
#include "base/thread/Thread.h"

namespace Corvanta {

// Reusable worker threads named "Corvanta Thread Pool Worker" that run one
// entry at a time. Each task gets its own Thread::Object, so callers wait
// for, resume, cancel and release a task with the Thread functions.
class ThreadPool {
 public:
  struct Worker;

  static constexpr const char* kWorkerName = "Corvanta Thread Pool Worker";

  ThreadPool() = default;
  ~ThreadPool() { Destroy(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts workerCount workers. maximum 0 means no limit. A pool created
  // with no workers accepts no work.
  void Create(uint32_t workerCount, uint32_t maximum);
  // Stops accepting work and ends every worker; a worker in the middle of a
  // task finishes it first.
  void Destroy();

  // An idle worker, or a new one while the maximum allows; null when none.
  Worker* AcquireWorker(size_t stackSize);

  // Hands entry(argument) to a worker of pool (null: the global pool). The
  // task object carries one reference for the caller. False when no worker
  // is available.
  static bool Run(ThreadPool* pool, Thread::Entry entry, void* argument, Thread::Object** task, bool startSuspended,
                  size_t stackSize);
  static bool RunDetached(ThreadPool* pool, Thread::Entry entry, void* argument, bool startSuspended, size_t stackSize);
  static bool RunOnDefault(Thread::Entry entry, void* argument, Thread::Object** task, bool startSuspended,
                           size_t stackSize);
  // The global pool: one worker, no maximum; created on first use.
  static ThreadPool* CreateDefault();
  static void DestroyDefault();

  size_t GetWorkerCount() const;
  size_t GetIdleCount() const;

 private:
  friend struct Worker;
  static int32_t WorkerLoop(void* argument);
  Worker* NewWorker(size_t stackSize);
  static void DestroyWorker(Worker* worker);

  uint32_t m_openCount = 0;
  uint32_t m_maximum = 0;
  mutable Lock::Mutex m_mutex;
  std::vector<Worker*> m_idle;
  std::vector<Worker*> m_all;
};

}  // namespace Corvanta
