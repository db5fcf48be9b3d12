/*
 * Walks one game's install or update through its phases. Begin picks the kind of message for a
 * run, the Build methods fill the request, the Handle methods store the reply and collect bits in
 * dispatchFlags, and Dispatch turns those bits and the progress state into events. The bits are 1
 * for a changed game, 2 for progress, 4 for playable and 8 for an install under way. An accepted
 * start or form only sets nextPhase, so the phase itself moves at the next Begin.
 */
#include "src/Agent/InstallOperation.h"

#include "src/json/Lookup.h"

namespace Agent {

InstallOperation::InstallOperation(std::string uid_, int32_t phase_,
                                   const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                                   const Corvanta::Lock::RefPtr<GameData>& data)
    : Operation(std::move(uid_), phase_, handler),
      gameData(data),
      form(new InstallForm),
      progress(new InstallProgressInfo) {
  // Remembered rather than asked for later: the status can turn to installed before the completion
  // event, which must still say that the install was fresh.
  freshInstall = !Installed();
}

bool InstallOperation::Installed() const { return gameData && gameData->status && gameData->status->installed; }

// Both states end the job, but only 1200 makes Dispatch mark the game as installed.
bool InstallOperation::Finished() const { return progress->state == 1200 || progress->state == 1004; }

std::string InstallOperation::GetPath() { return Installed() ? "/update" : "/install"; }

void InstallOperation::SetInstructions(InstructionsDataType type, const std::string& url, const std::string& name) {
  // Other types leave the stored URL and product as they are and trigger nothing.
  if (type != INSTRUCTIONS_URL) return;
  patchUrl = url;
  product = name;
  Trigger();
}

void InstallOperation::SetDataset(const std::string& text) {
  dataset = text;
  Trigger();
}

void InstallOperation::SetExtra(const std::string& text) {
  extra = text;
  Trigger();
}

void InstallOperation::Start() {
  abortRequested = false;
  switch (phase.load()) {
    case PHASE_FORM:
      Trigger();
      break;
    case PHASE_CANCEL:
      phase = PHASE_PROGRESS;
      Trigger();
      break;
    case PHASE_DONE:
      // An uninstalled game starts over with an empty request, form and progress. With patchUrl
      // cleared, Begin sends nothing until SetInstructions supplies a new one. An installed game
      // keeps all of these, since an update names only its uid.
      if (!Installed()) {
        if (gameData) gameData->request = new LocalRequestInfo;
        form = new InstallForm;
        progress = new InstallProgressInfo;
        patchUrl.clear();
        freshInstall = true;
        waitingReported = false;
      }
      phase = PHASE_START;
      Trigger();
      break;
    default:
      break;
  }
}

int InstallOperation::Begin() {
  const int32_t current = phase;
  // Takes up the phase an accepted reply left in nextPhase. Waiting until now lets the Dispatch
  // after that reply still see the phase the request was made in.
  if (nextPhase == PHASE_PROGRESS && (current == PHASE_START || current == PHASE_ATTACH || current == PHASE_FORM)) {
    phase = PHASE_PROGRESS;
    nextPhase = 0;
  } else if (current == PHASE_DONE) {
    Finish();
    return MESSAGE_DONE;
  } else if (current == PHASE_START) {
    // Nothing to install from: the dispatch tells that it did not start.
    return Installed() || !patchUrl.empty() ? MESSAGE_BUILD : MESSAGE_DISPATCH;
  } else if (current != PHASE_PROGRESS) {
    return MESSAGE_BUILD;
  }
  // Only PHASE_PROGRESS gets here. If the stored state is already final there is nothing to poll,
  // so the operation closes without another request.
  if (Finished()) {
    phase = PHASE_DONE;
    TriggerKey(GameData::PolicyKeyFor(uid));
    return MESSAGE_DISPATCH;
  }
  return MESSAGE_BUILD;
}

void InstallOperation::BuildStartRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = GetPath();
  json::Object body;
  body["uid"] = uid;
  if (!Installed()) {
    body["instructions_patch_url"] = patchUrl;
    body["instructions_product"] = product;
    // The entries go by position: with INSTALL_DISK, uid g1 and dataset enUS the array is disk,
    // mac, g1, enUS.
    json::Array entries;
    entries.Append(json::UnknownElement(InstallTypeName(installType)));
    entries.Append(json::UnknownElement("mac"));
    entries.Append(json::UnknownElement(uid));
    entries.Append(json::UnknownElement(dataset));
    body["instructions_dataset"] = entries;
  }
  SetBody(request, WriteBody(body));
}

void InstallOperation::BuildFormRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = responseUri;
  std::string answer;
  // Without a request to answer from, the body is set to an empty string.
  if (gameData && gameData->request) WriteInstallFormAnswer(answer, *gameData->request);
  SetBody(request, answer);
}

void InstallOperation::HandleStartReply(int status, ParsedData& document) {
  if (status == 201) {
    // Set at once, unlike nextPhase below, so that the Dispatch of this same exchange hands the
    // form to the context.
    phase = PHASE_FORM;
    json::GetInstallForm(document.Object(), "form", *form);
  } else if (status == 200) {
    nextPhase = PHASE_PROGRESS;
    SetPeriod(500);
    // A fresh install the Agent takes without a form is one it already
    // performs (another client started it): the context follows it.
    if (!Installed()) dispatchFlags |= 8;
  }
  // Has to happen before Dispatch, which takes an empty responseUri in PHASE_START to mean that
  // the install did not start.
  ReadResponseUri(document);
  dispatchFlags |= kDispatchOnly;
}

void InstallOperation::HandleAttachReply(int status, ParsedData& document) {
  if (status == 200) {
    phase = PHASE_PROGRESS;
    SetPeriod(500);
    // The attach reply is itself a progress document, so it is merged now instead of waiting for
    // the next poll.
    HandleProgressReply(status, document);
  } else if (status == 201) {
    phase = PHASE_FORM;
    json::GetInstallForm(document.Object(), "form", *form);
  }
  dispatchFlags |= kDispatchOnly;
}

void InstallOperation::HandleFormReply(int status, ParsedData& document) {
  if (status == 200) {
    nextPhase = PHASE_PROGRESS;
    dispatchFlags |= 8;
    SetPeriod(500);
  } else {
    // Any other status brings the form again. The phase stays PHASE_FORM and polling stops until
    // something such as Start triggers the operation.
    json::GetInstallForm(document.Object(), "form", *form);
    SetPeriod(kOnlyWhenTriggered);
  }
  dispatchFlags |= kDispatchOnly;
}

void InstallOperation::HandleProgressReply(int, ParsedData& document) {
  const json::Object& reply = document.Object();
  if (MergeInstallProgress(reply, *progress)) dispatchFlags |= 2;
  bool playable = false;
  // Compared before MergeStatus takes in the reply, while the status still holds the earlier
  // value.
  if (json::GetBool(reply, "playable", playable) && gameData && playable != gameData->status->playable)
    dispatchFlags |= 4;
  if (gameData && gameData->MergeStatus(reply)) dispatchFlags |= 1;
}

void InstallOperation::HandleCancelReply(int, ParsedData&) {
  // Finish zeroes both values, so they are saved and put back to show how far the job got. They
  // last until the next Finish.
  const double kept = progress->progress, keptPlayable = progress->playable_progress;
  Finish();
  progress->progress = kept;
  progress->playable_progress = keptPlayable;
  dispatchFlags = 1;
}

void InstallOperation::Finish() {
  nextPhase = 0;
  phase = PHASE_DONE;
  InstallProgressInfo& p = *progress;
  p.state = 1000;
  p.update_applied = false;
  p.critical_update = false;
  p.progress = 0;
  p.playable_progress = 0;
  p.time_playable = 0;
  p.time_complete = 0;
  p.download_rate = 0;
  p.download_remaining = 0;
  freshInstall = !Installed();
  waitingReported = false;
  // Drops the 500 period used while following a job and returns to the operation's own.
  SetPeriod(GetPeriod());
}

bool InstallOperation::HandleError(AgentEvents& events, ParsedData&, int32_t) {
  // Sent before Finish, which works out freshInstall anew. Finish in turn comes before OnProgress,
  // so listeners get the reset state 1000.
  events.OnInstallBlocked(uid, freshInstall);
  Finish();
  lastStatus = OPERATION_ENDED;
  events.OnOperationStatus(uid, GetType(), OPERATION_ENDED);
  events.OnProgress(uid, progress, false);
  return false;
}

void InstallOperation::Dispatch(AgentEvents& events) {
  int32_t current = phase;
  bool toFlag8 = false;
  if (current == PHASE_START) {
    if (responseUri.empty()) {
      events.OnInstallNotStarted(uid);
    } else {
      toFlag8 = true;
    }
  }
  if (!toFlag8 && current == PHASE_PROGRESS) {
    if (dispatchFlags & 2) events.OnProgress(uid, progress, false);
    if (dispatchFlags & 1) events.OnGameChanged(uid, gameData);
    if (dispatchFlags & 4) events.OnPlayableChanged(uid);
    const bool waiting = progress->state == 1002 && !freshInstall;
    // Reports only the change: an update going from 1001 to 1002 raises OnUpdateWaiting once, and
    // leaving 1002 raises OnUpdateWaitingEnded once.
    if (waiting != waitingReported) {
      waitingReported = waiting;
      if (waiting)
        events.OnUpdateWaiting(uid);
      else
        events.OnUpdateWaitingEnded(uid);
    }
    if (progress->state == 1003 && !Installed()) TriggerKey(GameData::PolicyKeyFor(uid));
    // Going from 3500 to 3600 clears 3500 and then raises 3600; going on to 0 only clears 3600.
    if (progress->error != progress->previous_error) {
      if (progress->previous_error != 0) events.OnErrorCleared(uid, progress->previous_error);
      if (progress->error != 0) {
        AgentErrorData error;
        error.target = uid;
        error.code = progress->error;
        error.details = progress->error_details;
        error.message = Trimmed(progress->error_message);
        error.installed = Installed();
        events.OnError(error);
      }
      // Reported once per change.
      progress->previous_error = progress->error;
    }
  }
  if (!toFlag8 && current == PHASE_FORM) events.OnInstallFormRequest(uid, form);
  if (dispatchFlags & 8) events.OnInstallFormAccepted(uid);
  if (current > PHASE_FORM) {
    if (Finished()) {
      // The local copy changes too, so the status worked out below is already the ended one.
      phase = current = PHASE_DONE;
      // A finished install is installed now, not only once the status poll
      // says so: an update asked for right after must go to "/update"
      // instead of finding nothing to install from.
      if (progress->state == 1200 && gameData && gameData->status) gameData->SetInstalled(true);
      const std::string version = gameData && gameData->status ? gameData->status->current_version : "";
      events.OnUpdateCompleted(uid, version, freshInstall);
      TriggerKey(GameData::PolicyKeyFor(uid));
    }
    int32_t status = OPERATION_RUNNING;
    if (current == PHASE_DONE || current == PHASE_CANCEL) status = abortRequested ? OPERATION_ABORTED : OPERATION_ENDED;
    // lastStatus starts at 0, which equals OPERATION_ENDED, so a job found finished on its first
    // poll reports no status at all.
    if (status != lastStatus) {
      lastStatus = status;
      events.OnOperationStatus(uid, GetType(), static_cast<OperationStatus>(status));
    }
    const int32_t state = progress->state;
    if ((state == 1001 || state == 1002 || state == 1003 || state == 1005) && status == OPERATION_RUNNING &&
        !startedReported) {
      startedReported = true;
      events.OnUpdateStarted(uid, freshInstall);
    }
  }
  // Must stay last, because it resets the progress and freshInstall that the events above read.
  if (current == PHASE_DONE || current == PHASE_CANCEL) Finish();
}

AgentUpdateOperation::AgentUpdateOperation(const Corvanta::Lock::RefPtr<PolicyHandler>& handler)
    : InstallOperation(kUid, PHASE_ATTACH, handler, Corvanta::Lock::RefPtr<GameData>(new GameData(kUid))) {
  // Set here because this operation attaches without a start request whose reply would bring the
  // address.
  responseUri = "/agent";
}

}  // namespace Agent
