#include "src/BootstrapperAnalytics/AnalyticsEventProcessor.h"

#include <mutex>

#include "base/lock/BlockingQueue.h"
#include "base/log/qhav/Message.h"
#include "base/thread/Thread.h"
#include "src/BootstrapperAnalytics/AnalyticsRequest.h"
#include "src/BootstrapperAnalytics/LogChannels.h"

namespace qha::analytics {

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

AnalyticsEventProcessor::AnalyticsEventProcessor(size_t queueLimit)
    : queueLimit_(queueLimit), queue_(std::make_unique<Queue>()) {
    if (!Corvanta::Thread::Create(&AnalyticsEventProcessor::Run, this, &thread_, "Analytics", false, 0))
        thread_ = nullptr;
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    if (thread_) {
        running_ = false;
        queue_->Push(Job());
        Corvanta::Thread::Wait(thread_);
        Corvanta::Thread::Release(thread_);
        thread_ = nullptr;
    }
    queue_.reset();
}

void AnalyticsEventProcessor::Enqueue(Job job) {
    if (!job) return;
    const size_t dropped = queue_->PushBounded(job, queueLimit_);
    if (dropped > 0) {
        dropped_ += dropped;
        QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_WARNING)
            << "Analytics queue full, dropped the oldest request. limit=" << queueLimit_;
    }
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, int method) {
    return std::make_shared<http::AnalyticsRequest>(url, method);
}

int32_t AnalyticsEventProcessor::Run(void* self) {
    auto* processor = static_cast<AnalyticsEventProcessor*>(self);
    while (processor->running_ || !processor->queue_->IsEmpty()) {
        Job job;
        if (!processor->queue_->Pop(job) || !job) continue;
        try {
            job();
        } catch (...) {
            // A job never ends the worker; the report it carried is lost.
        }
    }
    return 0;
}

}  // namespace qha::analytics
