/*
 * Declares the one-way channel for what is learned about a game, named by its uid, or about the
 * whole list of games. Each report is pure virtual and returns nothing, so an implementer supplies
 * all of them and a reporter cannot wait for an answer. The set is close to AgentListener but not
 * equal to it, so a new event may need a place in both.
 */
#pragma once

#include <string>
#include <vector>

#include "src/Agent/AgentListener.h"
#include "src/Agent/InstallForm.h"

namespace Agent {

// How messages and operations report what they learned; the manager passes
// the reports on to listeners and install contexts.
class AgentEvents {
 public:
  virtual ~AgentEvents() = default;

  // Takes no uid because error.target already says whom it concerns: a game, "agent" or
  // "__system__".
  virtual void OnError(const AgentErrorData& error) = 0;
  virtual void OnStatus(const std::string& uid, int status) = 0;
  virtual void OnErrorCleared(const std::string& uid, int previousCode) = 0;
  // The flag tells backfill progress from install progress, for which AgentListener has two
  // separate methods.
  virtual void OnProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& progress,
                          bool backfill) = 0;
  virtual void OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<GameData>& data) = 0;
  virtual void OnPlayableChanged(const std::string& uid) = 0;
  virtual void OnVersion(const std::string& uid, const std::string& version) = 0;
  virtual void OnInstallFormAccepted(const std::string& uid) = 0;
  virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
  virtual void OnUpdateStarted(const std::string& uid, bool freshInstall) = 0;
  // Carries the version, which the listener's method of the same name does not take.
  virtual void OnUpdateCompleted(const std::string& uid, const std::string& version, bool freshInstall) = 0;
  virtual void OnInstallBlocked(const std::string& uid, bool freshInstall) = 0;
  virtual void OnUpdateWaiting(const std::string& uid) = 0;
  virtual void OnUpdateWaitingEnded(const std::string& uid) = 0;
  virtual void OnBackfillStarted(const std::string& uid) = 0;
  virtual void OnBackfillCompleted(const std::string& uid) = 0;
  virtual void OnInstallFormRequest(const std::string& uid, const Corvanta::Lock::RefPtr<InstallForm>& form) = 0;
  virtual void OnInstallNotStarted(const std::string& uid) = 0;
  virtual void OnGameRemoved(const std::string& uid) = 0;
  virtual void OnGameList(const std::vector<std::string>& uids) = 0;
  virtual void OnGameStatusReported(const std::string& uid) = 0;
};

}  // namespace Agent
