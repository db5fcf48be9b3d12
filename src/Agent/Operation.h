#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "src/Agent/AgentEvents.h"
#include "src/Agent/AgentServer.h"
#include "src/Agent/BaseMessage.h"
#include "src/Agent/GameData.h"
#include "src/Agent/ParsedData.h"
#include "src/Agent/Policy.h"
#include "src/Agent/PolicyKey.h"

namespace Agent {

enum OperationPhase : int32_t {
  PHASE_START = 0,
  PHASE_ATTACH = 1,    // the Agent already runs the job: follow it
  PHASE_FORM = 2,      // answer the Agent's install form
  PHASE_PROGRESS = 3,  // poll the job
  PHASE_DONE = 5,
  PHASE_FAILED = 6,  // uninstall only
  PHASE_CANCEL = 7,
};

// What dispatchFlags asks for when no class gives the bit a meaning.
constexpr uint32_t kDispatchOnly = 0x10;
// A policy period that runs the policy only when it is made due.
constexpr uint32_t kOnlyWhenTriggered = 0xFFFFFFFFu;

// One long-running action the Agent carries out for one game: a start
// request, then polls of the job's address until it ends. It runs as an
// OperationMessage on the policy thread; only `phase` is read elsewhere.
class Operation : public Corvanta::Lock::RefCounted {
 public:
  Operation(std::string uid, int32_t phase, const Corvanta::Lock::RefPtr<PolicyHandler>& policyHandler);

  virtual AgentOpType GetType() { return OP_UNKNOWN; }
  virtual std::string GetName() = 0;
  virtual std::string GetPath() = 0;
  // The message state to go on with after an HTTP 404.
  virtual int OnNotFound();
  // True when the error needs no report.
  virtual bool HandleError(AgentEvents& /*events*/, ParsedData& /*document*/, int32_t /*code*/) { return false; }
  virtual void HandleStartReply(int /*status*/, ParsedData& /*document*/) {}
  virtual void HandleAttachReply(int /*status*/, ParsedData& /*document*/) {}
  virtual void HandleFormReply(int /*status*/, ParsedData& /*document*/) {}
  virtual void HandleProgressReply(int /*status*/, ParsedData& /*document*/) {}
  virtual void HandleCancelReply(int status, ParsedData& document);
  // The Agent could not be started; true when the events should be dispatched.
  virtual bool OnLaunchFailed();
  virtual void BuildStartRequest(AgentRequest& request);
  virtual void BuildAttachRequest(AgentRequest& request) { BuildProgressRequest(request); }
  virtual void BuildFormRequest(AgentRequest& /*request*/) {}
  virtual void BuildProgressRequest(AgentRequest& request);
  virtual void BuildCancelRequest(AgentRequest& request);
  // The message state to begin with: 1 send, 5 dispatch only, 6 nothing to do.
  virtual int Begin();
  virtual void Dispatch(AgentEvents& events) = 0;
  virtual bool Abort();
  virtual bool RequestCancel();
  // HTTP 400 or 405: the first two in the operation's life are sent again.
  virtual bool ShouldRetry();
  virtual void Finish() { phase = PHASE_DONE; }
  // The policy's period when idle.
  virtual uint32_t GetPeriod() { return kOnlyWhenTriggered; }

  const PolicyKey& GetPolicyKey();
  const std::string& Uid() const { return uid; }

  std::string responseUri;
  std::atomic<int32_t> phase;
  std::string uid;
  std::string requestBody;
  uint32_t dispatchFlags = 0;
  bool keepOnCancelAll = false;
  bool abortRequested = false;
  int32_t refusalCount = 0;
  int32_t refusalLimit = 1;
  Corvanta::Lock::RefPtr<PolicyHandler> policyHandler;

 protected:
  void SetPeriod(uint32_t ms);
  void Trigger();
  void TriggerKey(const PolicyKey& key);
  // Points the request at the body.
  void SetBody(AgentRequest& request, std::string body);
  // Stores "response_uri" when the reply has it.
  bool ReadResponseUri(const ParsedData& document);

 private:
  std::optional<PolicyKey> policyKey_;
};

// A JSON object written by the project's writer, for request bodies.
std::string WriteBody(const json::Object& object);

// The text without white space at either end, as an Agent's error message is shown.
std::string Trimmed(const std::string& text);

// Runs an operation through the request state machine.
class OperationMessage : public BaseMessage {
 public:
  explicit OperationMessage(const Corvanta::Lock::RefPtr<Operation>& operation) : operation_(operation) {}

  std::string GetPath() override;
  void BuildRequest(AgentRequest& request) override;
  void HandleReply(int status, ParsedData& document) override;
  void HandleError(AgentEvents& events, ParsedData& document) override;
  int GetResultKind() override { return RESULT_DISPATCH; }
  void Begin() override { state = operation_->Begin(); }
  void Dispatch(AgentEvents& events) override { operation_->Dispatch(events); }
  void OnNotFound() override { state = operation_->OnNotFound(); }
  bool ShouldRetry() override { return operation_->ShouldRetry(); }
  bool OnLaunchFailed() override {
    state = MESSAGE_DONE;
    return operation_->OnLaunchFailed();
  }

  const Corvanta::Lock::RefPtr<Operation>& GetOperation() const { return operation_; }

 private:
  Corvanta::Lock::RefPtr<Operation> operation_;
};

}  // namespace Agent
