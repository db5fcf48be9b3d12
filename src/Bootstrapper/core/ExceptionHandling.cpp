#include "src/Bootstrapper/core/ExceptionHandling.h"

#include "base/file/File.h"
#include "base/log/qhav/Message.h"
#include "src/Agent/AgentListener.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/Bootstrapper/SetupErrors.h"
#include "src/Bootstrapper/core/StateLoop.h"
#include "src/BootstrapperAnalytics/EventApi.h"
#include "src/BootstrapperGui/GuiController.h"

namespace Bootstrapper {
namespace {

constexpr int32_t kAnalyticsErrorKind = 2;
constexpr int32_t kMaxUnregisteredClientRetries = 4;

// The recoveries. Each takes the error the run ends with when it cannot go on.
// What each recovers from:
//   A RefetchAgent: error 92 in any state and a failed client check (a missing or broken Agent).
//   B SkipAgentUpdate: a failed Agent update, which need not stop a run whose client can be checked.
//   C LaunchDespiteUpdate: a failed client update, once: the installed client may still launch.
//   D UpdateAgentFirst: a failed launch after a client update was asked for, and a client update that fails
//     again: the Agent may be too old for the client.
// TryNewerSetup, for a failed self-update or Agent extraction, is where A and D end.

// A newer setup program may mend what this one cannot, once.
ErrorDecision TryNewerSetup(RunFlags& flags, const BootstrapperException& ending) {
  if (flags.selfUpdateChecked) return ErrorDecision::End(ending);
  flags.selfUpdateWanted = true;
  return ErrorDecision::GoTo(STATE_UPDATE_BOOTSTRAPPER);
}

// The Agent is fetched again when it is not ready; a ready one that fails
// leaves the newer setup program as the remedy.
ErrorDecision RefetchAgent(RunFlags& flags, const BootstrapperException& ending) {
  if (!flags.agentReady) return ErrorDecision::GoTo(STATE_EXTRACT_AGENT);
  return TryNewerSetup(flags, ending);
}

// A failed Agent update is skipped once.
ErrorDecision SkipAgentUpdate(RunFlags& flags, const BootstrapperException& ending) {
  if (flags.agentUpdateFailed) return RefetchAgent(flags, ending);
  MAIN_LOG(LEVEL_WARNING) << "Failed to update agent. Continuing on.";
  flags.agentUpdateFailed = true;
  return ErrorDecision::GoTo(STATE_CHECK_CLIENT);
}

// The Agent's own update comes first when it was not asked for yet.
ErrorDecision UpdateAgentFirst(RunFlags& flags, const BootstrapperException& ending) {
  if (!flags.agentUpdateWanted) {
    flags.agentUpdateWanted = true;
    return ErrorDecision::GoTo(STATE_UPDATE_AGENT, true);
  }
  if (flags.agentUpdateFailed) return SkipAgentUpdate(flags, ending);
  return TryNewerSetup(flags, ending);
}

// A failed client update does not keep the installed client from being launched, once.
ErrorDecision LaunchDespiteUpdate(RunFlags& flags, const BootstrapperException& ending) {
  if (flags.clientUpdateRetried) return UpdateAgentFirst(flags, ending);
  flags.clientUpdateRetried = true;
  return ErrorDecision::GoTo(STATE_LAUNCH_CLIENT);
}

// What an Agent error becomes; empty when it stays as it is.
std::optional<BootstrapperException> ConvertAgentError(const BootstrapperException& error) {
  if (error.code != kErrorAgent) return std::nullopt;
  const int32_t agent = error.agentCode;
  if (agent == Agent::kErrorAgentMissing || agent == Agent::kErrorAgentNotStarted)
    return BootstrapperException(kErrorAgentUnresponsive, {});
  if (agent >= kAgentInstallFirst && agent <= kAgentInstallLast) return BootstrapperException(kErrorUpdateDownload, {});
  return std::nullopt;
}

}  // namespace

ExceptionHandler::ExceptionHandler(std::string platformFolder, FreeSpaceQuery freeSpace, ErrorReporter reportError)
    : platformFolder_(std::move(platformFolder)),
      freeSpace_(std::move(freeSpace)),
      reportError_(std::move(reportError)) {
  if (!freeSpace_) {
    freeSpace_ = [](const std::string& folder) -> int64_t {
      // The file API answers 0 both for a full volume and for a path it
      // cannot query; only an absolute path is one it can.
      if (folder.empty() || folder[0] != '/') return -1;
      return Corvanta::File::GetFreeSpace(folder.c_str());
    };
  }
  if (!reportError_) reportError_ = qha::analytics::ReportError;
}

ErrorDecision ExceptionHandler::Handle(const BootstrapperException& error, int32_t currentState, RunFlags& flags) {
  MAIN_LOG(LEVEL_ERROR) << "Handling exception in state " << GetStateName(currentState) << ": " << ToString(error);

  // Unknown free space is no reason to hide the error behind "disk full".
  const int64_t freeBytes = freeSpace_(platformFolder_);
  if (freeBytes >= 0 && freeBytes < kMinFreeBytes) return ErrorDecision::End(BootstrapperException(kErrorDiskFull, {}));

  if (flags.exceptionCount++ >= kMaxExceptions) {
    reportError_(kAnalyticsErrorKind, "Exceeded maximum exception count", GetBootstrapperErrorCode(error.code));
    return ErrorDecision::End(error);
  }

  if (error.code == kErrorAgent) {
    if (error.agentCode >= kAgentImpedimentFirst && error.agentCode <= kAgentImpedimentLast)
      return ErrorDecision::End(error);
    if (error.agentCode == kAgentFileRunning)
      return ErrorDecision::End(BootstrapperException(kErrorFileInUse, error.parameters));
  }
  const std::optional<BootstrapperException> converted = ConvertAgentError(error);
  if (converted) {
    MAIN_LOG(LEVEL_WARNING) << "Exception converted to: " << ToString(*converted);
  }
  const BootstrapperException& ending = converted ? *converted : error;

  if (ending.code == kErrorAgentUnresponsive) return RefetchAgent(flags, ending);
  switch (currentState) {
    case STATE_UPDATE_BOOTSTRAPPER:
    case STATE_EXTRACT_AGENT:
      return TryNewerSetup(flags, ending);
    case STATE_UPDATE_AGENT:
      return SkipAgentUpdate(flags, ending);
    case STATE_CHECK_CLIENT:
      return RefetchAgent(flags, ending);
    case STATE_UPDATE_CLIENT:
      return LaunchDespiteUpdate(flags, ending);
    case STATE_LAUNCH_CLIENT:
      if (flags.clientUpdateRequested) return UpdateAgentFirst(flags, ending);
      return ErrorDecision::GoTo(STATE_UPDATE_CLIENT);
    case STATE_CHECK_UNREGISTERED_CLIENT:
      if (flags.unregisteredClientRetries < kMaxUnregisteredClientRetries) {
        ++flags.unregisteredClientRetries;
        return ErrorDecision::GoTo(STATE_CHECK_CLIENT);
      }
      return ErrorDecision::End(ending);
    default:
      return ErrorDecision::End(ending);
  }
}

void PostException(const BootstrapperException& error, GuiController& controller) {
  MAIN_LOG(LEVEL_ERROR) << "Posting exception to controller: " << ToString(error);
  std::string codeText, message;
  if (error.code == kErrorAgent && error.agentCode != 0) {
    codeText = GetAgentErrorCode(error.agentCode);
    message = GetAgentErrorMessage(error.agentCode, error.parameters);
  } else {
    codeText = GetBootstrapperErrorCode(error.code);
    message = GetBootstrapperErrorMessage(error.code, error.parameters);
  }
  controller.SetError(codeText, message, error.alert);
}

}  // namespace Bootstrapper
