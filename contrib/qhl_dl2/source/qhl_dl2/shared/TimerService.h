#pragma once
// qhl::TimerService: runs an action on the dispatcher's thread once the steady
// clock has reached a time point. Timers are not cancellable one by one: an
// owner that no longer wants one makes its action do nothing.

#include <memory>

#include "qhl_dl2/shared/Action.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  virtual ~TimerService() = default;
  // Kept for interface compatibility; nothing calls it.
  virtual void Reserved() {}
  // Moves from `action` only when the timer is accepted.
  virtual void Schedule(TimePoint when, Action&& action) = 0;
  virtual void Shutdown() = 0;
  virtual void ShutdownAndWait() = 0;
};

}  // namespace qhl
