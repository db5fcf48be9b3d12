#pragma once
// A self-contained dispatcher: a FIFO of actions guarded by a mutex, waited on
// with a condition variable. The resolver's worker thread runs one.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "qhl_dl2/shared/Dispatcher.h"

namespace qhl {

class StandardDispatcher : public Dispatcher {
 public:
  StandardDispatcher() = default;
  ~StandardDispatcher() override;

  bool Poll() override;
  bool RunOnce() override;
  void Shutdown() override;
  void ShutdownAndWait() override;
  bool Post(Action&& action) override;

 private:
  // Takes the oldest action; the caller holds the lock and found the queue non-empty.
  Action TakeFront();
  // Runs the oldest action, first waiting for one when `wait`; false when there
  // is none, as after a shutdown (which also marks the dispatcher stopped).
  bool RunNext(bool wait);

  std::deque<Action> queue_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool shutDown_ = false;
  bool stopped_ = false;
};

}  // namespace qhl
