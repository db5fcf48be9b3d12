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

// The worker's state loop: runs the handler of the state of each request, also
// a request for the state it is in (a retry). A state that waits for the
// window (the language screen) asks for nothing and sleeps on an event that
// every request signals, so it costs no CPU.
class StateLoop {
 public:
  static constexpr uint32_t kCheckIntervalMs = 100;

  using Handler = std::function<void()>;
  // An error a handler raised; what it throws leaves the loop and ends the run.
  using ErrorHandler = std::function<void(const BootstrapperException& error)>;
  using EnterHook = std::function<void(int32_t state, const char* name)>;

  StateLoop();
  StateLoop(const StateLoop&) = delete;
  StateLoop& operator=(const StateLoop&) = delete;

  void SetHandler(int32_t state, Handler handler) { handlers_[state] = std::move(handler); }
  // Any thread.
  void RequestState(int32_t state);
  int32_t RequestedState() const { return StateOf(request_.load()); }
  int32_t CurrentState() const { return current_.load(); }

  // Until STATE_EXITING is entered or quit answers true. A state outside the
  // table throws std::runtime_error "Invalid transition to state: <name>".
  void Run(const std::function<bool()>& quit, const ErrorHandler& onError, const EnterHook& onEnter);

 private:
  // A request is its state in the low half and a count of requests in the
  // high half, read and written as one, so that asking again for the same
  // state is a new request.
  static constexpr uint64_t kNoRequest = static_cast<uint32_t>(STATE_INVALID_PROGRESS_STATE);
  static int32_t StateOf(uint64_t request) { return static_cast<int32_t>(static_cast<uint32_t>(request)); }

  std::map<int32_t, Handler> handlers_;
  std::atomic<uint64_t> request_{kNoRequest};
  std::atomic<int32_t> current_{STATE_INVALID_PROGRESS_STATE};
  Corvanta::Event wake_;
};

}  // namespace Bootstrapper
