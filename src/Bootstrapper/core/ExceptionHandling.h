#pragma once

// What the worker does with an error raised by a state: convert it, choose a
// recovery state, or let it end the run; and how an error that ends the run
// reaches the window.

#include <cstdint>
#include <functional>
#include <string>

namespace Bootstrapper {

class BootstrapperException;
class GuiController;

// The fields of the bootstrap object that the recoveries read and write. The
// flags are only ever set, and the counters only grow, which bounds the
// recoveries of one run.
struct RecoveryState {
  bool agentReady = false;
  bool agentUpdateFailed = false;
  bool clientUpdateRetried = false;
  bool selfUpdateChecked = false;
  bool selfUpdateWanted = false;
  bool agentUpdateWanted = false;
  bool clientUpdateRequested = false;
  int32_t unregisteredClientRetries = 0;
  int32_t exceptionCount = 0;
};

struct Recovery {
  int32_t nextState;
  // The Agent manager's record of the Agent's own update starts afresh.
  bool resetAgentRecord = false;
};

class ExceptionHandler {
 public:
  static constexpr int64_t kMinFreeBytes = 100000000;
  static constexpr int32_t kMaxExceptions = 9;

  // Free bytes of the volume that holds the folder; 0 when unknown.
  using FreeSpaceQuery = std::function<int64_t(const std::string& folder)>;
  using ErrorReporter = std::function<void(int32_t kind, const std::string& message, const std::string& more)>;

  // Defaults: the file API's free-space query and the analytics error report.
  ExceptionHandler(std::string platformFolder, FreeSpaceQuery freeSpace = {}, ErrorReporter reportError = {});

  // Must be called inside the catch block of `error`: an error that is not
  // recovered is rethrown (converted when its code was converted), so it
  // leaves the state loop. Otherwise the state to request next.
  Recovery Handle(const BootstrapperException& error, int32_t currentState, RecoveryState& state);

 private:
  std::string platformFolder_;
  FreeSpaceQuery freeSpace_;
  ErrorReporter reportError_;
};

// Shows the error that ends the run: its code text, its localized message and
// its alert flag go to the window.
void PostException(const BootstrapperException& error, GuiController& controller);

}  // namespace Bootstrapper
