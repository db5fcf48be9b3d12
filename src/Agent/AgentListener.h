#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/lock/RefPtr.h"
#include "src/Agent/GameData.h"
#include "src/Agent/Replies.h"

namespace Agent {

// Codes of the client's own, beside the Agent's "error" values.
enum : int32_t {
  kErrorAgentMissing = 1,          // the Agent application is not there
  kErrorAgentNotStarted = 2,       // it is there but did not start
  kErrorRequestRefused = 2300,     // HTTP 400 or 405 without retry
  kErrorAgentNotAnswering = 2301,  // exchanges kept failing until the retries ran out
  kErrorLaunchNotStarted = 2302,   // the Agent took a launch request but started nothing
  kErrorBadInstructions = 2303,    // register instructions that are not a JSON object
  kErrorInstallNotStarted = 2304,  // an install with nothing to install from, that no install context hears of
};

// An error the Agent, or the client on its behalf, reported.
struct AgentErrorData {
  // A game's uid, "agent" for the Agent itself, "__system__" for a request
  // that concerns no game.
  std::string target;
  int32_t code = 0;
  std::map<std::string, std::string> details;
  std::string message;
  bool installed = true;
};

enum OperationStatus : int32_t {
  OPERATION_ENDED = 0,
  OPERATION_RUNNING = 1,
  OPERATION_ABORTED = 2,
};

// What the Agent client reports to the program, on its policy thread.
class AgentListener {
 public:
  virtual ~AgentListener() = default;

  virtual void OnGameListComplete() = 0;
  virtual void OnStatus(const std::string& uid, int32_t status) = 0;
  virtual void OnError(const AgentErrorData& error) = 0;
  virtual void OnErrorCleared(const std::string& uid, int32_t previousCode) = 0;
  virtual void OnInstallFormAccepted(const std::string& uid) = 0;
  virtual void OnInstallProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& info) = 0;
  virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
  virtual void OnGameList(const std::vector<std::string>& uids) = 0;
  virtual void OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<GameData>& data) = 0;
  virtual void OnGameRemoved(const std::string& uid) = 0;
  virtual void OnVersion(const std::string& uid, const std::string& version) = 0;
  virtual void OnUpdateStarted(const std::string& uid, bool freshInstall) = 0;
  virtual void OnUpdateCompleted(const std::string& uid, bool freshInstall) = 0;
  virtual void OnInstallBlocked(const std::string& uid, bool freshInstall) = 0;
  virtual void OnUpdateWaiting(const std::string& uid) = 0;
  virtual void OnUpdateWaitingEnded(const std::string& uid) = 0;
  virtual void OnBackfillStarted(const std::string& uid) = 0;
  virtual void OnBackfillCompleted(const std::string& uid) = 0;
  virtual void OnPlayableChanged(const std::string& uid) = 0;
  virtual void OnClientUpdateCompleted(const std::string& productUid, const std::string& version) = 0;
  virtual void OnBackfillProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& info) = 0;
};

}  // namespace Agent
