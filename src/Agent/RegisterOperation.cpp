/*
 * Posts install instructions and then follows the registration through the phases start, progress
 * and done. SetInstructions stores the text and triggers the operation, Begin turns it into the
 * body that BuildStartRequest sends, and the reply handlers move the phase on. Dispatch reads the
 * phase and pending status those handlers left and reports them as events. A finished operation
 * can be armed again with new instructions.
 */
#include "src/Agent/RegisterOperation.h"

#include "src/Agent/InstallForm.h"
#include "src/json/Lookup.h"

namespace Agent {

RegisterOperation::RegisterOperation(std::string uid_, const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                                     const Corvanta::Lock::RefPtr<GameData>& data)
    : Operation(std::move(uid_), PHASE_START, handler), gameData(data) {}

int RegisterOperation::Begin() {
  badInstructions_ = false;
  // The body is built only in the start phase; in the progress phase Begin goes straight to the
  // base class.
  if (phase == PHASE_START && !WriteRegisterInstructions(body_, instructionsUrl, instructionsJson, includeUid, uid)) {
    // Instructions that are not a JSON object never reach the Agent; the
    // registration ends with an error the caller hears of.
    badInstructions_ = true;
    Finish();
    return MESSAGE_DISPATCH;
  }
  return Operation::Begin();
}

void RegisterOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = GetPath();
  SetBody(request, body_);
}

void RegisterOperation::SetInstructions(InstructionsDataType type, const std::string& text) {
  // A restart clears both texts, or an old URL would be sent along with new JSON. Before the first
  // start nothing is cleared, so a URL and a JSON text set in turn are both kept.
  if (phase == PHASE_DONE) {
    instructionsUrl.clear();
    instructionsJson.clear();
    resultUri.clear();
    pendingStatus = 0;
    phase = PHASE_START;
  } else if (phase != PHASE_START) {
    return;
  }
  (type == INSTRUCTIONS_URL ? instructionsUrl : instructionsJson) = text;
  Trigger();
}

void RegisterOperation::HandleStartReply(int, ParsedData& document) {
  // Without a response URI the start reply is itself the final answer, so the phase goes from
  // start to done with no progress replies.
  if (ReadResponseUri(document)) {
    phase = PHASE_PROGRESS;
    SetPeriod(500);
  } else {
    Complete(document);
  }
  dispatchFlags = 2;
}

void RegisterOperation::HandleProgressReply(int, ParsedData& document) {
  int32_t status = 0;
  // A reply with no readable status changes neither phase nor flags; the registration stays in
  // progress.
  if (!json::GetInt(document.Object(), "status", status)) return;
  if (status == 1008) {
    pendingStatus = 1008;
    dispatchFlags = kDispatchOnly;
  } else if (status == 1009) {
    Complete(document);
    SetPeriod(GetPeriod());
    dispatchFlags = 2;
  }
}

void RegisterOperation::Complete(const ParsedData& document) {
  phase = PHASE_DONE;
  // The phase is already done here, so a missing result_uri still ends the registration but
  // triggers no fresh reads.
  if (!json::GetString(document.Object(), "result_uri", resultUri)) return;
  // The games list and the game's status are read again.
  if (gameData) gameData->SetStatusKnown(false);
  TriggerKey(PolicyKey("games list policy"));
  TriggerKey(GameData::PolicyKeyFor(uid));
}

bool RegisterOperation::HandleError(AgentEvents& events, ParsedData&, int32_t) {
  Finish();
  events.OnOperationStatus(uid, OP_REGISTER, OPERATION_ENDED);
  return true;
}

void RegisterOperation::Dispatch(AgentEvents& events) {
  // Tested before the phase so that the error is reported ahead of the ended status.
  if (badInstructions_) {
    AgentErrorData error;
    error.target = uid;
    error.code = kErrorBadInstructions;
    events.OnError(error);
    events.OnOperationStatus(uid, OP_REGISTER, OPERATION_ENDED);
    return;
  }
  if (phase == PHASE_DONE) {
    events.OnOperationStatus(uid, OP_REGISTER, OPERATION_ENDED);
    return;
  }
  if (pendingStatus == 1008) events.OnStatus(uid, 1008);
  events.OnOperationStatus(uid, OP_REGISTER, OPERATION_RUNNING);
}

}  // namespace Agent
