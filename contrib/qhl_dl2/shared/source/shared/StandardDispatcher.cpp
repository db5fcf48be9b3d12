/*
 * Queues posted actions and runs them, outside the lock, on whichever thread calls RunOnce or
 * Poll. Shutdown refuses new posts and drops the queue, but stopped_ is set only when RunOnce or
 * Poll next notices it. ShutdownAndWait waits for that, so some thread has to keep calling one of
 * them.
 */
#include "shared/StandardDispatcher.h"

namespace qhl {

StandardDispatcher::~StandardDispatcher() = default;

// The caller holds mutex_ and has checked that the queue is not empty.
Action StandardDispatcher::TakeFront() {
  Action action = std::move(queue_.front());
  queue_.pop_front();
  if (queue_.empty()) cond_.notify_all();
  return action;
}

bool StandardDispatcher::Post(Action&& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) return false;
  bool wasEmpty = queue_.empty();
  queue_.push_back(std::move(action));
  if (wasEmpty) cond_.notify_all();
  return true;
}

bool StandardDispatcher::RunOnce() {
  Action action;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return !queue_.empty() || shutDown_; });
    if (shutDown_) {
      if (!stopped_) {
        stopped_ = true;
        cond_.notify_all();
      }
      return false;
    }
    action = TakeFront();
  }
  action.Invoke();
  return true;
}

bool StandardDispatcher::Poll() {
  Action action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
      if (shutDown_ && !stopped_) {
        stopped_ = true;
        cond_.notify_all();
      }
      return false;
    }
    action = TakeFront();
  }
  action.Invoke();
  return true;
}

void StandardDispatcher::Shutdown() {
  std::deque<Action> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    dropped.swap(queue_);
    cond_.notify_all();
  }
  // Released without the lock: a dropped action's destructor may report its
  // cancellation, and must be free to touch this dispatcher while doing so.
}

// Must not be called from an action on the only running thread, since nothing would then set
// stopped_.
void StandardDispatcher::ShutdownAndWait() {
  Shutdown();
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return stopped_; });
}

}  // namespace qhl
