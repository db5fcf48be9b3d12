/*
 * Runs jobs and due messages one after another on a single thread. Each pass drains the job queue,
 * collects and runs the due policies, then waits on the handler's clock; PostJob and Stop signal
 * that clock to end the wait.
 */
#include "src/Agent/PolicyThread.h"

#include <algorithm>

#include "base/log/qhav/LineSafe.h"
#include "base/log/qhav/Message.h"

namespace Agent {

PolicyThread::PolicyThread(const Corvanta::Lock::RefPtr<PolicyHandler>& handler, Runner runner,
                           std::atomic<bool>& stopping)
    : handler_(handler), runner_(std::move(runner)), stopping_(stopping) {}

PolicyThread::~PolicyThread() { Stop(); }

bool PolicyThread::Start() {
  if (thread_) return true;
  return Corvanta::Thread::Create(&PolicyThread::Main, this, &thread_, "Policy Handler Thread", false, 0);
}

// Call it from another thread, since it waits for the policy thread to end.
void PolicyThread::Stop() {
  if (!thread_) return;
  stopping_ = true;
  handler_->Signal();
  Corvanta::Thread::Wait(thread_);
  Corvanta::Thread::Release(thread_);
  thread_ = nullptr;
}

void PolicyThread::PostJob(std::function<void()> job) {
  jobs_.Push(std::move(job));
  handler_->Signal();
}

bool PolicyThread::IsCurrent() const { return thread_ && pthread_equal(self_.load(), pthread_self()); }

int32_t PolicyThread::Main(void* self) {
  static_cast<PolicyThread*>(self)->Loop();
  return 0;
}

void PolicyThread::Loop() {
  self_ = pthread_self();
  if (stopping_) return;
  do {
    // A job posted by a running job goes to the queue, not this batch, and runs in the next pass.
    jobs_.SwapAll(batch_);
    for (auto& job : batch_) {
      if (!job) continue;
      // A throwing job is logged and skipped; the thread serves on.
      try {
        job();
      } catch (const std::exception& failure) {
        MAIN_LOG(LEVEL_ERROR) << "Agent job failed: " << qhav::log::LineSafe(failure.what());
      }
    }
    batch_.clear();

    std::vector<Corvanta::Lock::RefPtr<Policy>> due;
    handler_->CollectDue(due);
    // Taken before the messages run; a trigger during a run signals the clock, which cuts the wait
    // short.
    const uint32_t wait = handler_->NextWait();
    // Collection follows key order, so sort to run the earliest due first.
    std::sort(due.begin(), due.end(), &Policy::EarlierDue);
    for (const Corvanta::Lock::RefPtr<Policy>& policy : due) {
      if (policy->Message()) {
        try {
          runner_(policy->Message());
        } catch (const std::exception& failure) {
          MAIN_LOG(LEVEL_ERROR) << "Agent message failed: " << qhav::log::LineSafe(failure.what());
        }
      }
      // Reached after a caught failure too; otherwise the policy would stay busy and not be
      // collected again.
      handler_->Done(policy);
    }
    handler_->Clock().Wait(wait);
  } while (!stopping_);
}

}  // namespace Agent
