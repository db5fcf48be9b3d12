#pragma once

#include "src/Agent/Operation.h"

namespace Agent {

// Removes an installed game through the Agent.
class UninstallOperation : public Operation {
 public:
  UninstallOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                     const Corvanta::Lock::RefPtr<GameData>& gameData);

  AgentOpType GetType() override { return OP_UNINSTALL; }
  std::string GetName() override { return "Uninstall"; }
  std::string GetPath() override { return "/game"; }
  // A failed uninstall sends nothing until it is restarted.
  int Begin() override;
  void BuildStartRequest(AgentRequest& request) override;
  void HandleStartReply(int status, ParsedData& document) override;
  void HandleProgressReply(int status, ParsedData& document) override;
  int OnNotFound() override;
  void Dispatch(AgentEvents& events) override;

  // A finished uninstall starts over.
  void Restart();

  std::string path;
  Corvanta::Lock::RefPtr<GameData> gameData;

 private:
  void Forget();
};

// Has the Agent drop what it keeps to install a game. Replies are ignored.
class DeleteInstallResourceOperation : public Operation {
 public:
  DeleteInstallResourceOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler);

  AgentOpType GetType() override { return OP_DELETE_INSTALL_RESOURCE; }
  std::string GetName() override { return "delinstallres"; }
  std::string GetPath() override { return "/install"; }
  void BuildStartRequest(AgentRequest& request) override;
  int OnNotFound() override { return MESSAGE_DONE; }
  void Dispatch(AgentEvents&) override {}

  std::string path;
};

// Has the Agent create a shortcut to the game; once per trigger.
class CreateShortcutOperation : public Operation {
 public:
  CreateShortcutOperation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& handler);

  AgentOpType GetType() override { return OP_CREATE_SHORTCUT; }
  std::string GetName() override { return "CreateShortcut"; }
  std::string GetPath() override { return "/createshortcut"; }
  int Begin() override;
  void BuildStartRequest(AgentRequest& request) override;
  void Dispatch(AgentEvents&) override {}

  std::string title;
};

// Stands for a job the Agent reports and the client does not follow; never
// sends anything.
class IgnoredOperation : public Operation {
 public:
  IgnoredOperation(std::string uid, AgentOpType type, const Corvanta::Lock::RefPtr<PolicyHandler>& handler);

  AgentOpType GetType() override { return type_; }
  std::string GetName() override { return "Ignored"; }
  std::string GetPath() override { return ""; }
  void Dispatch(AgentEvents&) override {}

 private:
  AgentOpType type_;
};

}  // namespace Agent
