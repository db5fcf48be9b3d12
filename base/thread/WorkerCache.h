#pragma once

#include <cstdint>
#include <vector>

#include "base/lock/Mutex.h"
#include "base/thread/Thread.h"

namespace Corvanta {

// A small cache of reusable worker threads, at most the processor count in
// use at once. A worker runs one entry per Run and signals its done event.
class WorkerCache {
 public:
  struct Worker;

  static constexpr size_t kWorkerStackSize = 262144;

  WorkerCache();
  ~WorkerCache() { Destroy(); }
  WorkerCache(const WorkerCache&) = delete;
  WorkerCache& operator=(const WorkerCache&) = delete;

  // Hands out up to count workers (fewer when the maximum would be passed);
  // returns how many were written to workers.
  uint32_t Take(uint32_t count, Worker** workers);
  void Return(uint32_t count, Worker** workers);

  // False while the worker still has an entry to run.
  static bool Run(Worker* worker, Thread::Entry entry, void* argument);
  static bool IsIdle(const Worker* worker);
  static bool WaitDone(Worker* worker);
  static bool WaitDoneFor(Worker* worker, uint32_t milliseconds);

  // Ends every idle worker. Workers still handed out are the taker's.
  void Destroy();

  uint32_t GetMaximum() const { return m_maximum; }
  void SetMaximum(uint32_t maximum) { m_maximum = maximum; }
  uint32_t GetInUse() const;

 private:
  static int32_t WorkerLoop(void* argument);
  static void DestroyWorker(Worker* worker);

  mutable Lock::Mutex m_mutex;
  std::vector<Worker*> m_idle;
  uint32_t m_inUse = 0;
  uint32_t m_maximum = 0;
};

}  // namespace Corvanta
