#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/Agent/AgentEventRouter.h"
#include "src/Agent/AgentManager.h"
#include "src/Agent/AgentServer.h"
#include "src/Agent/GameResource.h"
#include "src/Agent/InstallOperation.h"
#include "src/Agent/MessageRunner.h"
#include "src/Agent/Policy.h"
#include "src/Agent/PolicyThread.h"

namespace Agent {

// The Agent client: every request becomes a job on the policy thread, where
// operations of game resources and messages carry it out; reports reach the
// listeners and install contexts through the event router.
class AgentManagerImpl : public AgentManager {
 public:
  // A null clock means the system's.
  explicit AgentManagerImpl(const Corvanta::Lock::RefPtr<AgentServer>& server,
                            std::shared_ptr<PolicyClock> clock = nullptr);
  ~AgentManagerImpl() override;

  void Start() override;
  void Stop();
  void RefreshGameList();
  void UpdateAgent() override;
  void UpdateGame(const std::string& uid, bool cancelOthers) override;
  void CancelUpdate(const std::string& uid);
  void PauseUpdate(const std::string& uid);
  void LaunchGame(const std::string& uid) { LaunchGame(uid, {}); }
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
  void SetBackgroundDownload(const std::string& uid, bool background);
  void CancelBackfill(const std::string& uid);
  void PauseBackfill(const std::string& uid);
  void CheckVersion(const std::string& uid);
  void Uninstall(const std::string& uid);
  void SetBranch(const std::string& uid, const std::string& branch) override;
  void CreateShortcut(const std::string& uid, const std::string& title);
  void CancelGameOperations(const std::string& uid);
  void SubmitInstallForm(const std::string& uid, const ParsedData& answers);
  void SetLocalRequestInfo(const std::string& uid, const Corvanta::Lock::RefPtr<LocalRequestInfo>& request) override;
  void SetBetaOptIn(bool optIn) override;
  void RegisterFromPatchUrl(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                            const std::string& regionHint, const std::string& installDir,
                            const std::string& uid) override;
  void Register(const std::string& uid, const std::string& instructions) override;
  bool Install(InstallContext* context) override;
  void RemoveInstallContext(InstallContext* context) override;
  void Update(const std::string& uid, const std::string& patchUrl, const std::string& product,
              const std::string& dataset, const std::string& extra, InstallType type);
  Corvanta::Lock::RefPtr<GameResource> GetGameResource(const std::string& uid) override;
  Corvanta::Lock::RefPtr<GameResource> FindGameResource(const std::string& uid) override;
  std::string GetAgentVersion();
  std::string GetSession() override;
  std::string GetUserId() override;
  void SetPollingDisabled(bool disabled) { pollingDisabled_ = disabled; }
  void SendRequest(const std::string& path, const std::string& body, std::function<void(int)> callback);

  AgentEvents& Events() { return router_; }
  PolicyHandler& Handler() { return *policyHandler_; }
  void SetRetryLimits(const RetryLimits& limits) { runner_.SetRetryLimits(limits); }

 private:
  // Runs the work now on the policy thread, else queues it.
  void PostJob(std::function<void()> work, bool alwaysQueue = false);
  // Every resource but the desktop client's, taken under the manager mutex.
  std::vector<Corvanta::Lock::RefPtr<GameResource>> OtherResources();
  void PauseOtherBackfills(AgentOpType type);
  // The reconnect of the version and session queries.
  void Reconnect();
  template <typename T>
  Corvanta::Lock::RefPtr<T> OperationOf(const std::string& uid, AgentOpType type) {
    return Corvanta::Lock::RefPtr<T>(static_cast<T*>(GetGameResource(uid)->GetOperation(type, true).Get()));
  }

  std::atomic<bool> stopping_{false};
  std::map<PolicyKey, Corvanta::Lock::RefPtr<GameResource>> gameResources_;
  std::recursive_mutex mutex_;
  Corvanta::Lock::RefPtr<AgentServer> agentServer_;
  Corvanta::Lock::RefPtr<PolicyHandler> policyHandler_;
  AgentEventRouter router_;
  MessageRunner runner_;
  PolicyThread thread_;
  Corvanta::Lock::RefPtr<AgentUpdateOperation> agentUpdateOperation_;
  std::atomic<bool> pollingDisabled_{false};
  std::atomic<bool> betaOptInDone_{false};
  bool started_ = false;
};

// The games-list poll: the uids of the Agent's games, each with its resource.
class GameListMessage : public BaseMessage {
 public:
  // Every game taken makes a resource polled for good: a list may name no more.
  static constexpr size_t kMaxGames = 500;

  explicit GameListMessage(AgentManagerImpl* manager) : manager_(manager) {}

  std::string GetPath() override { return "/game"; }
  void HandleReply(int status, ParsedData& document) override;
  int GetResultKind() override { return RESULT_GAME_LIST; }
  void Dispatch(AgentEvents&) override {}
  std::vector<std::string> GetGameList() override { return uids_; }

 private:
  AgentManagerImpl* manager_;
  std::vector<std::string> uids_;
};

}  // namespace Agent
