#include "qhl_dl2/shared/StandardDispatcher.h"

namespace qhl {

StandardDispatcher::~StandardDispatcher() = default;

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

bool StandardDispatcher::RunNext(bool wait) {
  Action action;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A shutdown empties the queue and Post refuses after it, so an empty
    // queue is all either caller has to look for.
    if (wait) cond_.wait(lock, [this] { return !queue_.empty() || shutDown_; });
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

bool StandardDispatcher::RunOnce() { return RunNext(true); }

bool StandardDispatcher::Poll() { return RunNext(false); }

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

void StandardDispatcher::ShutdownAndWait() {
  Shutdown();
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return stopped_; });
}

}  // namespace qhl
