#include "src/Bootstrapper/core/ExceptionHandling.h"

#include <optional>

#include "base/file/File.h"
#include "base/log/qhav/Message.h"
#include "src/Bootstrapper/BootstrapperException.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/core/StateLoop.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperGui/GuiController.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kErrorDiskFull = 12;
constexpr int32_t kErrorFileInUse = 13;
constexpr int32_t kErrorAgentContent = 74;
constexpr int32_t kErrorAgentUpdate = 92;
constexpr int32_t kAnalyticsErrorKind = 2;

#define MAIN_LOG(level) QHAV_LOG(qhav::log::MainChannel(), ::qhav::log::level)

// Ends the handling: the error leaves the state loop.
[[noreturn]] void LetThrough(const std::optional<BootstrapperException>& converted) {
  if (converted) throw *converted;
  throw;
}

}  // namespace

ExceptionHandler::ExceptionHandler(std::string platformFolder, FreeSpaceQuery freeSpace, ErrorReporter reportError)
    : platformFolder_(std::move(platformFolder)),
      freeSpace_(std::move(freeSpace)),
      reportError_(std::move(reportError)) {
  if (!freeSpace_) {
    freeSpace_ = [](const std::string& folder) {
      const int64_t bytes = Corvanta::File::GetFreeSpace(folder.c_str());
      return bytes < 0 ? 0 : bytes;
    };
  }
  if (!reportError_) reportError_ = qha::analytics::ReportError;
}

Recovery ExceptionHandler::Handle(const BootstrapperException& error, int32_t currentState, RecoveryState& state) {
  MAIN_LOG(LEVEL_ERROR) << "Handling exception in state " << GetStateName(currentState) << ": " << ToString(error);

  if (freeSpace_(platformFolder_) < kMinFreeBytes) throw BootstrapperException(kErrorDiskFull, {});

  if (state.exceptionCount++ >= kMaxExceptions) {
    reportError_(kAnalyticsErrorKind, "Exceeded maximum exception count", GetBootstrapperErrorCode(error.code));
    throw;
  }

  std::optional<BootstrapperException> converted;
  if (error.code == BootstrapperException::kAgentErrorCode) {
    const int32_t agent = error.agentCode;
    if (agent == 1 || agent == 2) {
      converted.emplace(kErrorAgentUpdate, ErrorParameters{});
    } else if (agent >= 800 && agent <= 810) {
      throw;
    } else if (agent >= 2200 && agent <= 2299) {
      converted.emplace(kErrorAgentContent, ErrorParameters{});
    } else if (agent == 2602) {
      throw BootstrapperException(kErrorFileInUse, error.parameters);
    }
  }
  if (converted) {
    MAIN_LOG(LEVEL_WARNING) << "Exception converted to: " << ToString(*converted);
  }
  const int32_t code = converted ? converted->code : error.code;

  // A newer setup program may mend what this one cannot, once.
  auto selfUpdate = [&]() -> Recovery {
    if (state.selfUpdateChecked) LetThrough(converted);
    state.selfUpdateWanted = true;
    return {STATE_UPDATE_BOOTSTRAPPER};
  };
  auto recoveryA = [&]() -> Recovery {
    if (!state.agentReady) return {STATE_EXTRACT_AGENT};
    return selfUpdate();
  };
  auto recoveryB = [&]() -> Recovery {
    if (state.agentUpdateFailed) return recoveryA();
    MAIN_LOG(LEVEL_WARNING) << "Failed to update agent. Continuing on.";
    state.agentUpdateFailed = true;
    return {STATE_CHECK_CLIENT};
  };
  auto recoveryD = [&]() -> Recovery {
    if (!state.agentUpdateWanted) {
      state.agentUpdateWanted = true;
      return {STATE_UPDATE_AGENT, true};
    }
    if (state.agentUpdateFailed) return recoveryB();
    return selfUpdate();
  };
  auto recoveryC = [&]() -> Recovery {
    if (state.clientUpdateRetried) return recoveryD();
    state.clientUpdateRetried = true;
    return {STATE_LAUNCH_CLIENT};
  };

  if (code == kErrorAgentUpdate) return recoveryA();
  switch (currentState) {
    case STATE_UPDATE_BOOTSTRAPPER:
    case STATE_EXTRACT_AGENT:
      return selfUpdate();
    case STATE_UPDATE_AGENT:
      return recoveryB();
    case STATE_CHECK_CLIENT:
      return recoveryA();
    case STATE_UPDATE_CLIENT:
      return recoveryC();
    case STATE_LAUNCH_CLIENT:
      if (state.clientUpdateRequested) return recoveryD();
      return {STATE_UPDATE_CLIENT};
    case STATE_CHECK_UNREGISTERED_CLIENT:
      if (state.unregisteredClientRetries < 4) {
        ++state.unregisteredClientRetries;
        return {STATE_CHECK_CLIENT};
      }
      LetThrough(converted);
    default:
      LetThrough(converted);
  }
}

void PostException(const BootstrapperException& error, GuiController& controller) {
  MAIN_LOG(LEVEL_ERROR) << "Posting exception to controller: " << ToString(error);
  std::string codeText, message;
  if (error.code == BootstrapperException::kAgentErrorCode && error.agentCode != 0) {
    codeText = GetAgentErrorCode(error.agentCode);
    message = GetAgentErrorMessage(error.agentCode, error.parameters);
  } else {
    codeText = GetBootstrapperErrorCode(error.code);
    message = GetBootstrapperErrorMessage(error.code, error.parameters);
  }
  controller.SetError(codeText, message, error.alert);
}

}  // namespace Bootstrapper
