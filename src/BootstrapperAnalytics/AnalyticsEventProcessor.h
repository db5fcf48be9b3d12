#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/BootstrapperAnalytics/RequestProcessor.h"

namespace Corvanta::Thread {
struct Object;
}

namespace qha::analytics {

// Runs every queued job on its thread "Analytics", one at a time, in the
// order of Enqueue. Its destruction runs the jobs still queued, then joins
// the thread, all within one deadline (`drainLimitMs` from the start of the
// destruction): a transfer running at the deadline is cut short, and the jobs
// left are dropped with a log line, so a collector that never answers cannot
// hold the program's exit. The queue holds at most `queueLimit` jobs: beyond
// that the oldest is dropped (and counted in one log line at the end), so such
// a collector cannot grow memory without bound either.
class AnalyticsEventProcessor : public RequestProcessor {
 public:
  static constexpr size_t kDefaultQueueLimit = 1000;
  static constexpr int64_t kDefaultDrainLimitMs = 5000;

  explicit AnalyticsEventProcessor(size_t queueLimit = kDefaultQueueLimit, int64_t drainLimitMs = kDefaultDrainLimitMs);
  ~AnalyticsEventProcessor() override;
  AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
  AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

  void Enqueue(Job job) override;
  std::shared_ptr<http::Request> CreateRequest(const std::string& url, int method) override;

  bool HasThread() const { return thread_ != nullptr; }
  uint64_t DroppedJobs() const { return dropped_.load(); }

 private:
  class Queue;
  static int32_t Run(void* self);

  size_t queueLimit_;
  int64_t drainLimitMs_;
  // Steady-clock nanoseconds; 0 until the destruction starts.
  std::atomic<int64_t> drainDeadlineNs_{0};
  std::unique_ptr<Queue> queue_;
  Corvanta::Thread::Object* thread_ = nullptr;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> dropped_{0};
  // Dropped because the queue was full.
  std::atomic<uint64_t> droppedFull_{0};
};

}  // namespace qha::analytics
