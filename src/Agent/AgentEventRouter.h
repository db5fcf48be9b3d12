#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/Agent/AgentEvents.h"
#include "src/Agent/InstallContext.h"
#include "src/Agent/ListenerRegistry.h"

namespace Agent {

// The manager's side of AgentEvents: passes reports to the listeners, hides
// most of those about the desktop client, hands install-form traffic to the
// install context registered for the game, and tells once when every game of
// the first games list has reported its first status.
class AgentEventRouter : public AgentEvents {
 public:
  AgentEventRouter() : listeners_(own_) {}
  // Notifies the listeners of a registry it does not own.
  explicit AgentEventRouter(ListenerRegistry<AgentListener>& listeners) : listeners_(listeners) {}

  ListenerRegistry<AgentListener>& Listeners() { return listeners_; }

  // False when a context is already registered for its uid.
  bool RegisterInstallContext(InstallContext* context);
  void UnregisterInstallContext(const std::string& uid);
  InstallContext* FindInstallContext(const std::string& uid);
  // The install-context mutex; the manager takes it before its own.
  std::recursive_mutex& InstallContextMutex() { return contextMutex_; }

  void OnError(const AgentErrorData& error) override;
  void OnStatus(const std::string& uid, int status) override;
  void OnErrorCleared(const std::string& uid, int previousCode) override;
  void OnProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& progress,
                  bool backfill) override;
  void OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<GameData>& data) override;
  void OnPlayableChanged(const std::string& uid) override;
  void OnVersion(const std::string& uid, const std::string& version) override;
  void OnInstallFormAccepted(const std::string& uid) override;
  void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
  void OnUpdateStarted(const std::string& uid, bool freshInstall) override;
  void OnUpdateCompleted(const std::string& uid, const std::string& version, bool freshInstall) override;
  void OnInstallBlocked(const std::string& uid, bool freshInstall) override;
  void OnUpdateWaiting(const std::string& uid) override;
  void OnUpdateWaitingEnded(const std::string& uid) override;
  void OnBackfillStarted(const std::string& uid) override;
  void OnBackfillCompleted(const std::string& uid) override;
  void OnInstallFormRequest(const std::string& uid, const Corvanta::Lock::RefPtr<InstallForm>& form) override;
  void OnInstallNotStarted(const std::string& uid) override;
  void OnGameRemoved(const std::string& uid) override;
  void OnGameList(const std::vector<std::string>& uids) override;
  void OnGameStatusReported(const std::string& uid) override;

  // Tracking of the first games list; touched on the policy thread only.
  void TrackGameList(const std::vector<std::string>& uids);
  void CheckGameListComplete();
  bool GameListReceived() const { return gameListReceived_; }
  bool GameListComplete() const { return gameListComplete_; }

 private:
  ListenerRegistry<AgentListener> own_;
  ListenerRegistry<AgentListener>& listeners_;
  std::recursive_mutex contextMutex_;
  std::map<std::string, InstallContext*> contexts_;
  bool gameListReceived_ = false;
  bool gameListComplete_ = false;
  std::map<std::string, bool> pendingGameStatus_;
};

}  // namespace Agent
