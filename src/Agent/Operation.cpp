/*
 * Carries out the shared part of a long-running Agent job: it builds the request for the current
 * phase, passes the reply to the handler of that phase and puts the policy back to its idle period
 * at the end. OperationMessage ties an Operation to the request state machine, turning phases into
 * requests and dispatch flags into the next message state. The phase outlives a single message, so
 * a job is followed over several runs of the policy.
 */
#include "src/Agent/Operation.h"

#include <cctype>

#include "src/json/Lookup.h"
#include "src/json/Writer.h"

namespace Agent {

// Text of white space only gives "": the first loop moves begin up to end, and the second then has
// nothing to do.
std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string WriteBody(const json::Object& object) {
  std::string out;
  json::Writer writer(out);
  writer.Visit(object);
  return out;
}

Operation::Operation(std::string uid_, int32_t phase_, const Corvanta::Lock::RefPtr<PolicyHandler>& handler)
    : RefCounted(0), phase(phase_), uid(std::move(uid_)), policyHandler(handler) {}

const PolicyKey& Operation::GetPolicyKey() {
  // Built on first use because GetName is pure virtual and cannot be called from this constructor.
  // For uid "g1" and name "Ignored" the key text is "g1 Ignored".
  if (!policyKey_) policyKey_.emplace(uid + " " + GetName());
  return *policyKey_;
}

void Operation::SetPeriod(uint32_t ms) {
  if (policyHandler) policyHandler->SetPeriod(GetPolicyKey(), ms);
}

void Operation::Trigger() { TriggerKey(GetPolicyKey()); }

void Operation::TriggerKey(const PolicyKey& key) {
  if (policyHandler) policyHandler->Trigger(key);
}

void Operation::SetBody(AgentRequest& request, std::string body) {
  requestBody = std::move(body);
  // The request only points into requestBody, so the operation must outlive the request and a
  // later SetBody replaces what it points at. An empty body becomes a null pointer with length 0.
  request.body = requestBody.empty() ? nullptr : reinterpret_cast<const uint8_t*>(requestBody.data());
  request.bodyLength = requestBody.size();
}

bool Operation::ReadResponseUri(const ParsedData& document) {
  return json::GetString(document.Object(), "response_uri", responseUri);
}

int Operation::OnNotFound() {
  // A start request answered with 404 would be sent again without end: the
  // run ends there, and the next trigger tries again.
  if (phase == PHASE_START) return MESSAGE_DONE;
  // A 404 while polling means the job's address is gone, so the same run begins again with a start
  // request.
  phase = PHASE_START;
  return MESSAGE_NEW;
}

void Operation::HandleCancelReply(int, ParsedData&) {
  SetPeriod(GetPeriod());
  Finish();
  // HandleReply cleared the flags before this call; a value other than zero makes it dispatch the
  // end of the job.
  dispatchFlags = kDispatchOnly;
}

bool Operation::OnLaunchFailed() {
  SetPeriod(GetPeriod());
  Finish();
  return true;
}

void Operation::BuildStartRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = GetPath();
  json::Object body;
  body["uid"] = uid;
  SetBody(request, WriteBody(body));
}

void Operation::BuildProgressRequest(AgentRequest& request) {
  request.method = "GET";
  request.path = responseUri;
  // Replaces the body of the start request, which requestBody would otherwise still hold.
  SetBody(request, "");
}

void Operation::BuildCancelRequest(AgentRequest& request) {
  request.method = "DELETE";
  request.path = responseUri;
  SetBody(request, "");
}

int Operation::Begin() { return phase == PHASE_DONE ? MESSAGE_DONE : MESSAGE_BUILD; }

bool Operation::Abort() {
  // Recorded even when the operation is already done and RequestCancel returns false.
  abortRequested = true;
  return RequestCancel();
}

bool Operation::RequestCancel() {
  if (phase == PHASE_DONE) return false;
  // Only the phase changes here. The DELETE goes out when the operation next runs.
  phase = PHASE_CANCEL;
  return true;
}

bool Operation::ShouldRetry() {
  // Tested before counting: with a limit of 1, counts 0 and 1 are retried and count 2 ends the
  // operation.
  if (refusalCount > refusalLimit) {
    SetPeriod(GetPeriod());
    Finish();
    return false;
  }
  ++refusalCount;
  return true;
}

std::string OperationMessage::GetPath() {
  return operation_->phase == PHASE_START ? operation_->GetPath() : operation_->responseUri;
}

void OperationMessage::BuildRequest(AgentRequest& request) {
  switch (operation_->phase.load()) {
    case PHASE_START:
      operation_->BuildStartRequest(request);
      break;
    case PHASE_ATTACH:
      operation_->BuildAttachRequest(request);
      break;
    case PHASE_FORM:
      operation_->BuildFormRequest(request);
      break;
    case PHASE_PROGRESS:
      operation_->BuildProgressRequest(request);
      break;
    case PHASE_CANCEL:
      operation_->BuildCancelRequest(request);
      break;
    default:
      break;
  }
}

void OperationMessage::HandleReply(int status, ParsedData& document) {
  // Cleared first, so a flag from an earlier reply cannot cause a second dispatch.
  operation_->dispatchFlags = 0;
  switch (operation_->phase.load()) {
    case PHASE_START:
      operation_->HandleStartReply(status, document);
      break;
    case PHASE_ATTACH:
      operation_->HandleAttachReply(status, document);
      break;
    case PHASE_FORM:
      operation_->HandleFormReply(status, document);
      break;
    case PHASE_PROGRESS:
      operation_->HandleProgressReply(status, document);
      break;
    case PHASE_CANCEL:
      operation_->HandleCancelReply(status, document);
      break;
    default:
      break;
  }
  state = operation_->dispatchFlags ? MESSAGE_DISPATCH : MESSAGE_DONE;
}

void OperationMessage::HandleError(AgentEvents& events, ParsedData& document) {
  int32_t code = 0;
  ReadReplyError(document, code);
  // An operation that returns true has dealt with the error itself: nothing is reported here, and
  // Finish is left to it as well.
  if (operation_->HandleError(events, document, code)) return;
  AgentErrorData error = ReplyError(operation_->uid, code, document);
  if (code == 2600) {
    std::string message;
    json::GetString(document.Object(), "error_message", message);
    error.message = Trimmed(message);
    // The trimmed text goes into the details as well, so both places show the same message.
    error.details["error_message"] = error.message;
  }
  events.OnError(error);
  operation_->Finish();
}

}  // namespace Agent
