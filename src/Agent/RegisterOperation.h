#pragma once

#include "src/Agent/Operation.h"

namespace Agent {

// Registers a game with the Agent from install instructions, then follows
// the registration until the Agent reports it done.
class RegisterOperation : public Operation {
 public:
  RegisterOperation(std::string uid, const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                    const Corvanta::Lock::RefPtr<GameData>& gameData);

  AgentOpType GetType() override { return OP_REGISTER; }
  std::string GetName() override { return "Register"; }
  std::string GetPath() override { return "/register"; }
  int Begin() override;
  void BuildStartRequest(AgentRequest& request) override;
  void HandleStartReply(int status, ParsedData& document) override;
  void HandleProgressReply(int status, ParsedData& document) override;
  bool HandleError(AgentEvents& events, ParsedData& document, int32_t code) override;
  void Dispatch(AgentEvents& events) override;

  // Type 0 an instructions URL, 1 an instructions JSON text; restarts a
  // finished registration, and is ignored while one runs.
  void SetInstructions(InstructionsDataType type, const std::string& text);

  std::string instructionsUrl;
  std::string instructionsJson;
  std::string resultUri;
  bool includeUid = false;
  Corvanta::Lock::RefPtr<GameData> gameData;
  int32_t pendingStatus = 0;

 private:
  void Complete(const ParsedData& document);

  std::string body_;  // the start request's body, written by Begin
  bool badInstructions_ = false;
};

}  // namespace Agent
