#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"

#include <chrono>
#include <mutex>

#include "base/lock/BlockingQueue.h"
#include "base/log/qhav/Message.h"
#include "base/thread/Thread.h"
#include "src/BootstrapperAnalytics/AnalyticsRequest.h"
#include "src/BootstrapperAnalytics/LogChannels.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"

namespace qha::analytics {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The blocking queue with a bounded push. The check and the drop happen under
// the queue's own (recursive) mutex, so a concurrent Pop cannot slip between
// them. An empty job is the wake-up marker of the destructor and is skipped.
class AnalyticsEventProcessor::Queue : public Corvanta::Util::BlockingQueue<Job> {
 public:
  // Returns how many of the oldest jobs were dropped to make room.
  size_t PushBounded(const Job& job, size_t limit) {
    std::lock_guard<Corvanta::Lock::Mutex> hold(this->m_mutex);
    size_t dropped = 0;
    while (limit > 0 && this->m_items.size() >= limit) {
      this->m_items.pop_front();
      ++dropped;
    }
    Push(job);
    return dropped;
  }
};

AnalyticsEventProcessor::AnalyticsEventProcessor(size_t queueLimit, int64_t drainLimitMs)
    : queueLimit_(queueLimit), drainLimitMs_(drainLimitMs), queue_(std::make_unique<Queue>()) {
  if (!Corvanta::Thread::Create(&AnalyticsEventProcessor::Run, this, &thread_, "Analytics", false, 0))
    thread_ = nullptr;
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
  if (thread_) {
    drainDeadlineNs_ = SteadyNs() + drainLimitMs_ * 1000000;
    running_ = false;
    queue_->Push(Job());
    Corvanta::Thread::Wait(thread_);
    Corvanta::Thread::Release(thread_);
    thread_ = nullptr;
  }
  queue_.reset();
  // One line for them all: a collector that holds the queue up can make thousands.
  if (const uint64_t full = droppedFull_.load()) {
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_WARNING)
        << "Analytics queue full, dropped the oldest requests. count=" << full << " limit=" << queueLimit_;
  }
}

void AnalyticsEventProcessor::Enqueue(Job job) {
  if (!job) return;
  const size_t dropped = queue_->PushBounded(job, queueLimit_);
  if (dropped > 0) {
    dropped_ += dropped;
    droppedFull_ += dropped;
  }
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, int method) {
  return std::make_shared<http::AnalyticsRequest>(url, method);
}

int32_t AnalyticsEventProcessor::Run(void* self) {
  auto* processor = static_cast<AnalyticsEventProcessor*>(self);
  http::SetThreadTransferDeadline(&processor->drainDeadlineNs_);
  uint64_t late = 0;
  while (processor->running_ || !processor->queue_->IsEmpty()) {
    Job job;
    if (!processor->queue_->Pop(job) || !job) continue;
    const int64_t deadline = processor->drainDeadlineNs_.load();
    if (deadline != 0 && SteadyNs() >= deadline) {
      ++late;
      continue;
    }
    try {
      job();
    } catch (...) {
      // A job never ends the worker; the report it carried is lost.
    }
  }
  http::SetThreadTransferDeadline(nullptr);
  if (late > 0) {
    processor->dropped_ += late;
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_WARNING) << "Analytics shutdown limit of " << processor->drainLimitMs_
                                                           << " ms reached, dropped " << late << " queued requests";
  }
  return 0;
}

}  // namespace qha::analytics
