/*
 * Carries one backfill job from its start request through progress replies to its end, and reports
 * it to AgentEvents. Reply handlers merge what arrives into progress and gameData and mark it in
 * dispatchFlags, 2 for progress and 1 for the game; Dispatch later turns those marks, the phase
 * and the error fields into events.
 */
#include "src/Agent/BackfillOperation.h"

namespace Agent {

// progress is allocated here and used without a null check; gameData may be null and is tested
// before use.
BackfillOperation::BackfillOperation(std::string uid_, int32_t phase_,
                                     const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                                     const Corvanta::Lock::RefPtr<GameData>& data)
    : Operation(std::move(uid_), phase_, handler), gameData(data), progress(new InstallProgressInfo) {
  keepOnCancelAll = true;
}

// In PHASE_START storing the flag is enough, as the start request reads it. A finished job goes
// back to the start and runs again. Clearing abortRequested keeps its next end from being reported
// as aborted.
void BackfillOperation::SetBackgroundDownload(bool background) {
  abortRequested = false;
  backgroundDownload = background;
  if (phase == PHASE_START) return;
  if (phase == PHASE_DONE) phase = PHASE_START;
  Trigger();
}

// A game without a status counts as not installed.
int BackfillOperation::Begin() {
  if (!gameData || !gameData->status || !gameData->status->installed) return MESSAGE_DONE;
  if (phase == PHASE_DONE) phase = PHASE_START;
  return MESSAGE_BUILD;
}

void BackfillOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "POST";
  json::Object body;
  // responseUri comes from an earlier start reply. The background flag is not sent on this path.
  if (progress->error != 0) {
    // The paused job is resumed rather than a new one started.
    request.path = responseUri;
    body["paused"] = false;
  } else {
    request.path = GetPath();
    body["uid"] = uid;
    body["background_download"] = backgroundDownload;
  }
  SetBody(request, WriteBody(body));
}

void BackfillOperation::HandleStartReply(int status, ParsedData& document) {
  if (status == 200) {
    phase = PHASE_PROGRESS;
    SetPeriod(500);
  }
  ReadResponseUri(document);
  dispatchFlags |= kDispatchOnly;
}

void BackfillOperation::HandleProgressReply(int, ParsedData& document) {
  // Looks at the state left by the previous reply: one that brings 1200 is merged first, and the
  // next one finishes the job.
  if (progress->state == 1200) Finish();
  const json::Object& reply = document.Object();
  if (MergeInstallProgress(reply, *progress)) dispatchFlags |= 2;
  if (gameData && gameData->MergeStatus(reply)) dispatchFlags |= 1;
  if (progress->state == 1100) {
    phase = PHASE_DONE;
  } else if (progress->state == 1009) {
    TriggerKey(GameData::PolicyKeyFor(uid));
    Finish();
  }
}

void BackfillOperation::Finish() {
  // With previous_error at 0, Dispatch does not announce a cleared error after the end.
  progress->previous_error = 0;
  phase = PHASE_DONE;
  SetPeriod(GetPeriod());
}

bool BackfillOperation::HandleError(AgentEvents& events, ParsedData&, int32_t) {
  Finish();
  // Recorded so that a following Dispatch does not report the same end twice.
  lastStatus = OPERATION_ENDED;
  events.OnOperationStatus(uid, OP_BACKFILL, OPERATION_ENDED);
  events.OnProgress(uid, progress, true);
  return false;
}

void BackfillOperation::Dispatch(AgentEvents& events) {
  // Copied once, so a callback that changes the phase can't split the decisions of this pass.
  const int32_t current = phase;
  int32_t status = OPERATION_RUNNING;
  if (current == PHASE_DONE || current == PHASE_CANCEL) status = abortRequested ? OPERATION_ABORTED : OPERATION_ENDED;
  if (status != lastStatus) {
    lastStatus = status;
    events.OnOperationStatus(uid, OP_BACKFILL, static_cast<OperationStatus>(status));
    if (status == OPERATION_RUNNING) events.OnBackfillStarted(uid);
    if (current == PHASE_DONE) events.OnBackfillCompleted(uid);
  }
  if (current > PHASE_FORM) {
    if (dispatchFlags & 2) events.OnProgress(uid, progress, true);
    if (dispatchFlags & 1) events.OnGameChanged(uid, gameData);
  }
  // Not tied to a status change: a paused error is reported again by each Dispatch while it lasts.
  if (progress->error > 0 && progress->paused) {
    AgentErrorData error;
    error.target = uid;
    error.code = progress->error;
    events.OnError(error);
  } else if (progress->error == 0 && progress->previous_error > 0) {
    events.OnErrorCleared(uid, progress->previous_error);
  }
}

}  // namespace Agent
