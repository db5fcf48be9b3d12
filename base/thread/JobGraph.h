#pragma once

#include <cstdint>
#include <vector>

#include "base/lock/RefPtr.h"
#include "base/thread/Job.h"

namespace Corvanta::Jobs {

class JobController;

// Jobs wired by edges {source, target, target input slot}. Each job feeds at
// most one consumer, and every input slot is fed exactly once: by an edge or
// by data set beforehand.
class JobGraph {
 public:
  struct Edge {
    int32_t source;
    int32_t target;
    int32_t slot;
  };

  JobGraph() = default;
  JobGraph(const JobGraph&) = delete;
  JobGraph& operator=(const JobGraph&) = delete;

  static bool Create(JobGraph** graph);
  static void Destroy(JobGraph* graph);

  // Returns the job's index.
  int32_t AddJob(Job* job);
  Job* GetJob(int32_t index) const;
  // Refuses indices out of range, a slot outside the target's inputs, a
  // source that already feeds a consumer, and a slot that is already fed.
  bool AddEdge(int32_t source, int32_t target, int32_t slot);
  // The index of the job that source feeds, or -1.
  int32_t FindConsumer(int32_t source) const;
  bool HasEdgeTo(int32_t target, int32_t slot) const;
  // Follows the edges from start; true when a job is reached twice.
  bool HasCycle(int32_t start) const;
  bool Validate() const;
  // Sets every source job's consumer from its edge.
  void Connect();
  // Validates, connects and submits the jobs that are ready now; the others
  // become ready as results arrive.
  bool Submit(JobController* controller);

  size_t GetJobCount() const { return m_jobs.size(); }

 private:
  bool IsIndex(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < m_jobs.size(); }
  int32_t CountEdgesTo(int32_t target, int32_t slot) const;

  std::vector<Lock::RefPtr<Job>> m_jobs;
  std::vector<Edge> m_edges;
};

}  // namespace Corvanta::Jobs
