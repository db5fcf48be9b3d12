#pragma once

#include <deque>
#include <vector>

#include "src/Agent/Operation.h"
#include "src/Agent/Replies.h"

namespace Agent {

// Launches a game through the Agent and follows its sessions. Launches are
// queued and sent one after another.
class ExecuteOperation : public Operation {
 public:
  ExecuteOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler);

  AgentOpType GetType() override { return OP_GAME_SESSION; }
  std::string GetName() override { return "Execute"; }
  std::string GetPath() override { return "/gamesession"; }
  void BuildStartRequest(AgentRequest& request) override;
  void HandleStartReply(int status, ParsedData& document) override;
  void HandleAttachReply(int status, ParsedData& document) override;
  void HandleProgressReply(int status, ParsedData& document) override;
  int OnNotFound() override;
  void Dispatch(AgentEvents& events) override;

  void QueueLaunch(const std::vector<std::string>& arguments, bool run64bit);
  // Starts the oldest queued launch, if any.
  void StartNext();

  std::vector<Corvanta::Lock::RefPtr<GameSession>> sessions;
  std::deque<Corvanta::Lock::RefPtr<GameSession>> pendingLaunches;

 private:
  void ReadSessions(const ParsedData& document);

  bool launchRefused_ = false;  // the last start reply was a 2xx that started nothing
};

}  // namespace Agent
