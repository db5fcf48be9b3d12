#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "base/lock/Event.h"

namespace Bootstrapper {

class BootstrapperException;

enum State : int32_t {
  STATE_INVALID_PROGRESS_STATE = -1,
  STATE_CHECK_ENVIRONMENT = 0,
  STATE_UPDATE_BOOTSTRAPPER = 1,
  STATE_EXTRACT_AGENT = 2,
  STATE_START_AGENT = 3,
  STATE_CHECK_AGENT = 4,
  STATE_UPDATE_AGENT = 5,
  STATE_CHECK_CLIENT = 6,
  STATE_UPDATE_CLIENT = 7,
  STATE_LAUNCH_CLIENT = 8,
  STATE_CHECK_UNREGISTERED_CLIENT = 9,
  STATE_INSTALL_CLIENT = 10,
  STATE_SELECT_LANGUAGE = 11,
  STATE_TRIGGER_RESTART = 12,
  STATE_EXITING = 13,
};

// "STATE_CHECK_ENVIRONMENT", ... or "Unknown".
const char* GetStateName(int32_t state);

// The worker's state loop: runs the handler of each newly requested state.
// Between checks it sleeps on an event that every request signals, so a
// state that waits for the window (the language screen) costs no CPU.
class StateLoop {
 public:
  static constexpr uint32_t kCheckIntervalMs = 100;

  using Handler = std::function<void()>;
  // Called inside the catch block, so it may rethrow the error to end the run.
  using ErrorHandler = std::function<void(const BootstrapperException& error)>;
  using EnterHook = std::function<void(int32_t state, const char* name)>;

  StateLoop();
  StateLoop(const StateLoop&) = delete;
  StateLoop& operator=(const StateLoop&) = delete;

  void SetHandler(int32_t state, Handler handler) { handlers_[state] = std::move(handler); }
  // Any thread.
  void RequestState(int32_t state);
  int32_t RequestedState() const { return requested_.load(); }
  int32_t CurrentState() const { return current_.load(); }

  // Until STATE_EXITING is entered or quit answers true. A state outside the
  // table throws std::runtime_error "Invalid transition to state: <name>".
  void Run(const std::function<bool()>& quit, const ErrorHandler& onError, const EnterHook& onEnter);

 private:
  std::map<int32_t, Handler> handlers_;
  std::atomic<int32_t> requested_{STATE_INVALID_PROGRESS_STATE};
  std::atomic<int32_t> current_{STATE_INVALID_PROGRESS_STATE};
  Corvanta::Event wake_;
};

}  // namespace Bootstrapper
