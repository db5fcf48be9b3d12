#pragma once

#include "src/Agent/Operation.h"

namespace Agent {

// Asks the Agent whether an installed game is current.
class VersionOperation : public Operation {
 public:
  VersionOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                   const Corvanta::Lock::RefPtr<GameData>& gameData);

  AgentOpType GetType() override { return OP_VERSION; }
  std::string GetName() override { return "Version"; }
  std::string GetPath() override { return "/version"; }
  uint32_t GetPeriod() override { return 3600000; }
  int Begin() override;
  void HandleStartReply(int status, ParsedData& document) override;
  void HandleProgressReply(int status, ParsedData& document) override;
  bool HandleError(AgentEvents& events, ParsedData& document, int32_t code) override;
  void Dispatch(AgentEvents& events) override;

  // A finished check starts over; then the policy is made due.
  void Restart();

  Corvanta::Lock::RefPtr<GameData> gameData;
};

}  // namespace Agent
