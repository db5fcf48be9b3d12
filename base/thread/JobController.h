#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/lock/Mutex.h"
#include "base/thread/Job.h"
#include "base/thread/WorkerPool.h"

namespace Corvanta::Jobs {

// Routes ready jobs by type to worker pools, collects finished jobs, passes
// their results on and submits the consumers that became ready. The owner
// drives it by calling Update.
class JobController {
 public:
  JobController() = default;
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  virtual WorkerPool* CreateWorkerPool(int32_t threadCount);

  // Returns the new pool's index.
  int32_t AddWorkerPool(int32_t threadCount);
  // Jobs of an unmapped type go to pool 0.
  void MapType(int32_t type, int32_t poolIndex);

  // Queues a ready job on its pool; false when the job is not ready (or
  // there is no pool for it).
  bool Submit(Job* job);
  // One step; true while any pool still has work.
  bool Update();

  // Drops pending and completed jobs and stops every pool.
  void CancelAll();
  // Cancels, then waits until no pool has a job still running.
  void WaitIdle();
  // Lets stopped pools take work again.
  void Resume();

  size_t GetPendingCount() const;
  size_t GetPendingCount(int32_t poolIndex) const;

 private:
  WorkerPool* PoolFor(const Job* job) const;

  std::vector<WorkerPool*> m_pools;
  std::map<int32_t, int32_t> m_typeToPool;
  mutable Lock::Mutex m_mutex;
};

}  // namespace Corvanta::Jobs
