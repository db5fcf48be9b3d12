/*
 * Collects jobs and the edges between them by index, checks the whole graph, then hands it to a
 * controller. Edges stay plain records until Connect copies them into the jobs as consumer
 * pointers. After Submit, results travel from job to job through the controller and no longer
 * through the graph.
 */
#include "base/thread/JobGraph.h"

#include "base/thread/JobController.h"

namespace Corvanta::Jobs {

bool JobGraph::Create(JobGraph** graph) {
  if (graph == nullptr) {
    return false;
  }
  *graph = new JobGraph();
  return true;
}

void JobGraph::Destroy(JobGraph* graph) { delete graph; }

int32_t JobGraph::AddJob(Job* job) {
  m_jobs.emplace_back(job);
  return static_cast<int32_t>(m_jobs.size()) - 1;
}

Job* JobGraph::GetJob(int32_t index) const { return IsIndex(index) ? m_jobs[index].Get() : nullptr; }

bool JobGraph::AddEdge(int32_t source, int32_t target, int32_t slot) {
  if (!IsIndex(source) || !IsIndex(target)) {
    return false;
  }
  if (slot < 0 || slot >= m_jobs[target]->GetInputCount()) {
    return false;
  }
  if (FindConsumer(source) != -1 || HasEdgeTo(target, slot) || m_jobs[target]->HasInput(slot)) {
    return false;
  }
  m_edges.push_back({source, target, slot});
  return true;
}

int32_t JobGraph::FindConsumer(int32_t source) const {
  for (const Edge& edge : m_edges) {
    if (edge.source == source && edge.target != -1) {
      return edge.target;
    }
  }
  return -1;
}

int32_t JobGraph::CountEdgesTo(int32_t target, int32_t slot) const {
  int32_t count = 0;
  for (const Edge& edge : m_edges) {
    if (edge.target == target && edge.slot == slot) {
      ++count;
    }
  }
  return count;
}

bool JobGraph::HasEdgeTo(int32_t target, int32_t slot) const { return CountEdgesTo(target, slot) > 0; }

// With at most one consumer per job, the path from start never branches, so one flag per job is
// enough and the walk must end. With edges 0 to 1, 1 to 2 and 2 to 0, the fourth pass finds job 0
// marked.
bool JobGraph::HasCycle(int32_t start) const {
  std::vector<bool> visited(m_jobs.size(), false);
  for (int32_t current = start; IsIndex(current); current = FindConsumer(current)) {
    if (visited[current]) {
      return true;
    }
    visited[current] = true;
  }
  return false;
}

bool JobGraph::Validate() const {
  for (int32_t i = 0; i < static_cast<int32_t>(m_jobs.size()); ++i) {
    if (HasCycle(i)) {
      return false;
    }
    for (int32_t slot = 0; slot < m_jobs[i]->GetInputCount(); ++slot) {
      // An unfed slot gives 0, and an edge onto preset data gives 2. Data can be set after AddEdge
      // has checked the slot, so it is counted again here.
      const int32_t feeds = CountEdgesTo(i, slot) + (m_jobs[i]->HasInput(slot) ? 1 : 0);
      if (feeds != 1) {
        return false;
      }
    }
  }
  return true;
}

void JobGraph::Connect() {
  for (const Edge& edge : m_edges) {
    if (IsIndex(edge.source) && IsIndex(edge.target)) {
      m_jobs[edge.source]->SetConsumer(m_jobs[edge.target].Get(), edge.slot);
    }
  }
}

bool JobGraph::Submit(JobController* controller) {
  if (controller == nullptr || !Validate()) {
    return false;
  }
  // Consumers must be in place before the first job is queued, or a finished job would have
  // nowhere to deliver its result.
  Connect();
  for (const Lock::RefPtr<Job>& job : m_jobs) {
    if (job->IsReady()) {
      controller->Submit(job.Get());
    }
  }
  return true;
}

}  // namespace Corvanta::Jobs
