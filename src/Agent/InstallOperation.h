#pragma once

#include "src/Agent/InstallForm.h"
#include "src/Agent/Operation.h"
#include "src/Agent/Replies.h"

namespace Agent {

// Installs a game that is not installed, or updates one that is: asks the
// Agent, answers its install form, and follows the download job's progress.
class InstallOperation : public Operation {
 public:
  InstallOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                   const Corvanta::Lock::RefPtr<GameData>& gameData);

  AgentOpType GetType() override { return OP_INSTALL; }
  std::string GetName() override { return "Update"; }
  std::string GetPath() override;
  int Begin() override;
  void BuildStartRequest(AgentRequest& request) override;
  void BuildFormRequest(AgentRequest& request) override;
  void HandleStartReply(int status, ParsedData& document) override;
  void HandleAttachReply(int status, ParsedData& document) override;
  void HandleFormReply(int status, ParsedData& document) override;
  void HandleProgressReply(int status, ParsedData& document) override;
  void HandleCancelReply(int status, ParsedData& document) override;
  bool HandleError(AgentEvents& events, ParsedData& document, int32_t code) override;
  void Dispatch(AgentEvents& events) override;
  void Finish() override;

  // Type 0 only: the patch URL and product the install request names.
  void SetInstructions(InstructionsDataType type, const std::string& patchUrl, const std::string& product);
  void SetDataset(const std::string& text);
  void SetExtra(const std::string& text);
  // Starts, resumes or restarts the install by phase.
  void Start();

  Corvanta::Lock::RefPtr<GameData> gameData;
  Corvanta::Lock::RefPtr<InstallForm> form;
  Corvanta::Lock::RefPtr<InstallProgressInfo> progress;
  std::string patchUrl;
  std::string product;
  bool waitingReported = false;
  int32_t lastStatus = 0;
  int32_t nextPhase = 0;
  bool freshInstall = false;
  InstallType installType = INSTALL_TORRENT;
  bool startedReported = false;
  std::string dataset;
  std::string extra;

 protected:
  bool Installed() const;
  bool Finished() const;  // progress state 1200 or 1004
};

// Follows the Agent's update of itself at "/agent".
class AgentUpdateOperation : public InstallOperation {
 public:
  static constexpr const char* kUid = "corvanta_update_agent";

  AgentUpdateOperation(const Corvanta::Lock::RefPtr<PolicyHandler>& handler);

  std::string GetPath() override { return "/agent"; }
  uint32_t GetPeriod() override { return 300000; }
};

}  // namespace Agent
