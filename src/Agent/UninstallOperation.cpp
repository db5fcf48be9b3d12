/*
 * Carries out four jobs of the Agent client: removing a game, dropping its install resource,
 * creating a shortcut, and a placeholder that starts out done. An uninstall normally goes from
 * PHASE_START through PHASE_PROGRESS to PHASE_DONE; OnNotFound ends it in PHASE_FAILED. The reply
 * handlers move the phase and set dispatchFlags, and Dispatch picks the event from the phase.
 */
#include "src/Agent/UninstallOperation.h"

#include "src/json/Lookup.h"

namespace Agent {

// The path uses the base's uid because uid_ has already been moved from; uid "g1" gives
// "/game/g1".
UninstallOperation::UninstallOperation(std::string uid_, int32_t phase_,
                                       const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                                       const Corvanta::Lock::RefPtr<GameData>& data)
    : Operation(std::move(uid_), phase_, handler), path("/game/" + uid), gameData(data) {
  keepOnCancelAll = true;
}

int UninstallOperation::Begin() { return phase == PHASE_FAILED ? MESSAGE_DONE : Operation::Begin(); }

// Acts in PHASE_DONE alone, so a running uninstall is left undisturbed and a failed one stays
// failed.
void UninstallOperation::Restart() {
  if (phase != PHASE_DONE) return;
  phase = PHASE_START;
  Trigger();
}

void UninstallOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "DELETE";
  request.path = path;
  SetBody(request, "");
}

void UninstallOperation::Forget() {
  if (!gameData) return;
  gameData->request = new LocalRequestInfo;
  gameData->ReplaceStatus(Corvanta::Lock::RefPtr<ServerData>(new ServerData));
}

// A response URI takes precedence over the status code. A 200 without one finishes at once, with
// no progress to poll for; other replies leave the phase unchanged.
void UninstallOperation::HandleStartReply(int status, ParsedData& document) {
  if (ReadResponseUri(document)) {
    phase = PHASE_PROGRESS;
    SetPeriod(1000);
  } else if (status == 200) {
    phase = PHASE_DONE;
  }
  dispatchFlags = 1;
}

void UninstallOperation::HandleProgressReply(int, ParsedData& document) {
  bool complete = false;
  if (!json::GetBool(document.Object(), "uninstall_complete", complete)) return;
  if (complete) {
    phase = PHASE_DONE;
    Forget();
    // Ends the period of 1000 that HandleStartReply set for the progress phase.
    SetPeriod(GetPeriod());
  }
  dispatchFlags = 2;
}

int UninstallOperation::OnNotFound() {
  phase = PHASE_FAILED;
  Forget();
  return MESSAGE_DISPATCH;
}

void UninstallOperation::Dispatch(AgentEvents& events) {
  if (phase == PHASE_FAILED) {
    AgentErrorData error;
    error.target = uid;
    error.code = 2421;
    events.OnError(error);
  } else if (phase == PHASE_DONE) {
    // A status that still says installed holds the event back; missing game data or status counts
    // as removed.
    if (!gameData || !gameData->status || !gameData->status->installed) events.OnGameRemoved(uid);
  }
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(std::string uid_, int32_t phase_,
                                                               const Corvanta::Lock::RefPtr<PolicyHandler>& handler)
    : Operation(std::move(uid_), phase_, handler), path("/install/" + uid) {
  keepOnCancelAll = true;
}

void DeleteInstallResourceOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "DELETE";
  request.path = path;
  SetBody(request, "");
}

CreateShortcutOperation::CreateShortcutOperation(std::string uid_, int32_t phase_,
                                                 const Corvanta::Lock::RefPtr<PolicyHandler>& handler)
    : Operation(std::move(uid_), phase_, handler) {
  keepOnCancelAll = true;
}

int CreateShortcutOperation::Begin() {
  // A finished shortcut goes back to the start, so that a later run builds its request again.
  if (phase == PHASE_DONE) phase = PHASE_START;
  return MESSAGE_BUILD;
}

void CreateShortcutOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = GetPath();
  json::Object body;
  body["uid"] = uid;
  body["title"] = title;
  SetBody(request, WriteBody(body));
}

IgnoredOperation::IgnoredOperation(std::string uid_, AgentOpType type,
                                   const Corvanta::Lock::RefPtr<PolicyHandler>& handler)
    : Operation(std::move(uid_), PHASE_DONE, handler), type_(type) {
  keepOnCancelAll = true;
}

}  // namespace Agent
