#pragma once

// What the worker does with an error raised by a state: convert it, choose a
// recovery state, or let it end the run; and how an error that ends the run
// reaches the window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/core/RunFlags.h"

namespace Bootstrapper {

class GuiController;

// What the handling of one error decided: the run goes on in a state, or it
// ends with an error (the one handled, or what it was converted into).
struct ErrorDecision {
  static ErrorDecision GoTo(int32_t state, bool resetAgentRecord = false) {
    return {state, resetAgentRecord, std::nullopt};
  }
  static ErrorDecision End(BootstrapperException error) { return {-1, false, std::move(error)}; }

  int32_t nextState;
  // The Agent manager's record of the Agent's own update starts afresh.
  bool resetAgentRecord;
  std::optional<BootstrapperException> ending;
};

class ExceptionHandler {
 public:
  static constexpr int64_t kMinFreeBytes = 100000000;
  static constexpr int32_t kMaxExceptions = 9;

  // Free bytes of the volume that holds the folder; -1 when they cannot be told.
  using FreeSpaceQuery = std::function<int64_t(const std::string& folder)>;
  using ErrorReporter = std::function<void(int32_t kind, const std::string& message, const std::string& more)>;

  // Defaults: the file API's free-space query and the analytics error report.
  ExceptionHandler(std::string platformFolder, FreeSpaceQuery freeSpace = {}, ErrorReporter reportError = {});

  ErrorDecision Handle(const BootstrapperException& error, int32_t currentState, RunFlags& flags);

 private:
  std::string platformFolder_;
  FreeSpaceQuery freeSpace_;
  ErrorReporter reportError_;
};

// Shows the error that ends the run: its code text, its localized message and
// its alert flag go to the window.
void PostException(const BootstrapperException& error, GuiController& controller);

}  // namespace Bootstrapper
