#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/Agent/AgentListener.h"
#include "src/Agent/AgentManager.h"
#include "src/Bootstrapper/core/SimpleInstallContext.h"
#include "src/Bootstrapper/core/TrackingRecord.h"

namespace Agent {
class ServerData;
}

namespace Bootstrapper {

class GuiController;
class InstallerCommandLine;
class Locator;

// The run's session with the local Agent: owns the Agent client's manager,
// is its only listener, turns its events into two tracking records (the
// Agent's own update, the client) and offers the worker blocking operations
// that start a request and wait on a record, moving the progress bar and
// raising the Agent's errors as exceptions.
class AgentManager : public Agent::AgentListener {
 public:
  // Makes the Agent client's manager for a transport mode and session.
  using ManagerFactory =
      std::function<std::unique_ptr<Agent::AgentManager>(int32_t transport, const std::string& session)>;

  // Limits of the waits; a wait that sees no event for this long gives up.
  struct Limits {
    uint32_t agentStallMs = 10 * 60 * 1000;
    uint32_t clientStallMs = 30 * 60 * 1000;
    uint32_t launchMs = 2 * 60 * 1000;
    // The first status of the client from the Agent.
    uint32_t statusMs = 2 * 60 * 1000;
    // A registration whose status does not change for this long.
    uint32_t registerStallMs = 10 * 60 * 1000;
  };

  AgentManager(std::shared_ptr<Locator> locator, ManagerFactory factory);
  ~AgentManager() override;
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  void Start(int32_t transport, const std::string& session);
  void UpdateAgent(GuiController& gui);
  void UpdateClient(GuiController& gui);
  void InstallClient(GuiController& gui, const std::string& patchUrl, const std::string& productCode,
                     const std::string& locale, const std::string& region, bool shortcut,
                     const std::string& installFolder, const std::string& mediaPath);
  void ConfirmInstallForm();
  // Folders of the setup program that the install form refuses as install folders.
  void SetOwnFolders(std::vector<std::string> folders) { ownFolders_ = std::move(folders); }
  void SetInstallFolder(const std::string& folder);
  void SetInstallOption(bool shortcut);
  void RegisterClient(GuiController& gui, const std::string& installFolder);
  void RegisterClientFromPatchUrl(GuiController& gui, const std::string& productCode);
  void SetRetailBranch();
  // Waits for the Agent's status of the client; whether it is installed.
  bool IsClientInstalled(GuiController& gui);
  // An install or update of the client, or a launch, that the Agent client runs and has not completed.
  bool IsUpdateInProgress();
  bool IsLaunchPending();
  // The client's branch in its status; empty without one.
  std::string GetClientBranch();
  // Launches the client directly when its status allows, else through the Agent.
  // A quit ends the wait for the Agent's answer without an error.
  void LaunchClient(GuiController& gui, bool toInstall, const InstallerCommandLine& setup);
  void LaunchDesktopApp(GuiController& gui, const std::vector<std::string>& arguments);
  std::string GetAgentUserId() const;
  std::string GetAgentSession() const;
  void ResetAgentRecord() { agentRecord_.Reset(); }
  bool HasInstallContext() const { return installContext_ != nullptr; }
  SimpleInstallContext* GetInstallContext() { return installContext_.get(); }

  void SetLimits(const Limits& limits) { limits_ = limits; }
  TrackingRecord& ClientRecord() { return clientRecord_; }
  TrackingRecord& AgentRecord() { return agentRecord_; }

  // Agent::AgentListener, on the Agent client's policy thread.
  void OnGameListComplete() override {}
  void OnStatus(const std::string& uid, int32_t status) override;
  void OnError(const Agent::AgentErrorData& error) override;
  void OnErrorCleared(const std::string& uid, int32_t previousCode) override;
  void OnInstallFormAccepted(const std::string&) override {}
  void OnInstallProgress(const std::string& uid,
                         const Corvanta::Lock::RefPtr<Agent::InstallProgressInfo>& info) override;
  void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
  void OnGameList(const std::vector<std::string>&) override {}
  void OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<Agent::GameData>& data) override;
  void OnGameRemoved(const std::string& uid) override;
  void OnVersion(const std::string&, const std::string&) override {}
  void OnUpdateStarted(const std::string&, bool) override {}
  void OnUpdateCompleted(const std::string& uid, bool freshInstall) override;
  void OnInstallBlocked(const std::string&, bool) override {}
  void OnUpdateWaiting(const std::string&) override {}
  void OnUpdateWaitingEnded(const std::string&) override {}
  void OnBackfillStarted(const std::string&) override {}
  void OnBackfillCompleted(const std::string&) override {}
  void OnPlayableChanged(const std::string&) override {}
  void OnClientUpdateCompleted(const std::string& uid, const std::string&) override { OnUpdateCompleted(uid, false); }
  void OnBackfillProgress(const std::string&, const Corvanta::Lock::RefPtr<Agent::InstallProgressInfo>&) override {}

 private:
  bool IsAgentUpdate(const std::string& uid) const;
  bool IsClient(const std::string& uid) const;
  void RaiseRecordError(const TrackingRecord& record);
  void HandleImpediment(const TrackingRecord& record);
  void TrackProgress(GuiController& gui, int32_t zone, TrackingRecord& record, const std::atomic<double>& progress,
                     uint32_t stallMs, int32_t stallCode);
  // Waits for the client's registration to end, an error or quit; the client
  // record's status of 1008 shows the notice when `notice` is set.
  void AwaitRegistration(GuiController& gui, bool notice);
  Agent::AgentManager& Manager();
  bool HasPendingOperation(Agent::AgentOpType type);
  // The client's status when the Agent has reported one.
  Corvanta::Lock::RefPtr<Agent::ServerData> ClientStatus();

  std::mutex lock_;
  const std::string clientUid_;
  mutable std::mutex sessionLock_;
  std::string agentSession_;
  std::string agentUserId_;
  std::atomic<double> agentProgress_{0};
  std::atomic<double> clientProgress_{0};
  TrackingRecord clientRecord_;
  TrackingRecord agentRecord_;
  int32_t installKind_ = 0;
  std::shared_ptr<Locator> locator_;
  ManagerFactory factory_;
  std::unique_ptr<Agent::AgentManager> manager_;
  std::unique_ptr<SimpleInstallContext> installContext_;
  std::vector<std::string> ownFolders_;
  Limits limits_;
};

// Starts the installed client as the current user when its status names a
// binary whose code signature checks; false otherwise.
bool LaunchProgram(const Agent::ServerData* clientStatus, const std::vector<std::string>& arguments);

}  // namespace Bootstrapper
