#pragma once
// qhl::Dispatcher: a queue of actions run by the one thread that owns it.

#include <memory>

#include "qhl_dl2/shared/Action.h"

namespace qhl {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  virtual ~Dispatcher() = default;
  // Runs at most one unit of work without waiting; false when there was none
  // or after shutdown.
  virtual bool Poll() = 0;
  // Runs one unit of work, waiting for it if necessary; false once the
  // dispatcher has shut down, which ends the runner's loop.
  virtual bool RunOnce() = 0;
  // Refuses further actions and drops the queued ones unrun.
  virtual void Shutdown() = 0;
  // Shutdown, then waits until the runner has seen it. Never call it on the
  // runner's own thread.
  virtual void ShutdownAndWait() = 0;
  // Queues an action. Moves from `action` only when it is taken; false after
  // shutdown, and the caller's handle still owns the action.
  virtual bool Post(Action&& action) = 0;
};

}  // namespace qhl
