#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "src/Agent/BaseMessage.h"
#include "src/Agent/GameData.h"
#include "src/Agent/Operation.h"
#include "src/Agent/Policy.h"

namespace Agent {

// One game of the Agent client: its data, its operations (one per type,
// each with its policy) and its periodic status poll. Called on the policy
// thread, except FindOperation.
class GameResource : public Corvanta::Lock::RefCounted {
 public:
  GameResource(std::string uid, const Corvanta::Lock::RefPtr<PolicyHandler>& handler, bool pollingDisabled);

  // Created when missing: in phase 0 when `start`, else attached (phase 1).
  Corvanta::Lock::RefPtr<Operation> GetOperation(AgentOpType type, bool start);
  Corvanta::Lock::RefPtr<Operation> FindOperation(AgentOpType type);
  // Merges a polled status and the Agent's (operation name, address) list;
  // true when anything changed.
  bool ApplyGameStatus(const Corvanta::Lock::RefPtr<GameData>& scratch,
                       const std::vector<std::pair<std::string, std::string>>& jobs);
  // True only when the flag became true.
  bool SetInstalled(bool installed);
  bool SetPlayable(bool playable);
  bool SetLink(const std::string& link);
  void SetLocalRequestInfo(const Corvanta::Lock::RefPtr<LocalRequestInfo>& request);
  // Enters the user's answers into the game's request; triggers the install
  // operation when the Agent must hear of them.
  void SubmitInstallForm(const ParsedData& answers);
  void CancelOperations();
  // An install or a launch pauses the background download.
  void PauseBackfillFor(AgentOpType type);

  const std::string uid;
  bool firstReportPending = true;
  std::string link;
  Corvanta::Lock::RefPtr<PolicyHandler> policyHandler;
  Corvanta::Lock::RefPtr<GameData> gameData;
  const bool pollingDisabled;

 private:
  Corvanta::Lock::RefPtr<Operation> CreateOperation(AgentOpType type, bool start);

  std::recursive_mutex mutex_;
  std::vector<Corvanta::Lock::RefPtr<Operation>> operations_;
};

// The periodic poll of one game's status.
class GameMessage : public BaseMessage {
 public:
  explicit GameMessage(const Corvanta::Lock::RefPtr<GameResource>& resource) : resource_(resource) {}

  std::string GetPath() override { return resource_->link; }
  void HandleReply(int status, ParsedData& document) override;
  int GetResultKind() override { return RESULT_DISPATCH; }
  void Dispatch(AgentEvents& events) override;
  void OnNotFound() override;
  // Only the first refusal in the poll's life is sent again.
  bool ShouldRetry() override { return ++badRequests_ < 2; }

  // The (name, address) pairs of an "operations" array.
  static std::vector<std::pair<std::string, std::string>> ParseOperations(const json::Object& reply);

  int flags = 0;

 private:
  Corvanta::Lock::RefPtr<GameResource> resource_;
  int badRequests_ = 0;
};

}  // namespace Agent
