/*
 * Checks the version of one installed game and merges the Agent's answer into the game's status. A
 * 200 reply to the start request leads to PHASE_PROGRESS, where replies are ignored until one
 * carries state 1004. That reply is compared with the status, merged, and turned into flag bits
 * that Dispatch reads: 1 for a merge that returned true, 4 for a game reported not playable.
 */
#include "src/Agent/VersionOperation.h"

#include "src/Agent/Replies.h"
#include "src/json/Lookup.h"

namespace Agent {

VersionOperation::VersionOperation(std::string uid_, int32_t phase_,
                                   const Corvanta::Lock::RefPtr<PolicyHandler>& handler,
                                   const Corvanta::Lock::RefPtr<GameData>& data)
    : Operation(std::move(uid_), phase_, handler), gameData(data) {
  keepOnCancelAll = true;
}

int VersionOperation::Begin() {
  const ServerData* status = gameData ? gameData->status.Get() : nullptr;
  // Without a status, an installed game or a suitable update method, the run ends before a request
  // is built.
  if (!status || !status->installed || status->update_method == 2) return MESSAGE_DONE;
  if (phase == PHASE_DONE) phase = PHASE_START;
  return MESSAGE_BUILD;
}

void VersionOperation::Restart() {
  // A check still in PHASE_START is not triggered a second time.
  if (phase == PHASE_START) return;
  if (phase == PHASE_DONE) phase = PHASE_START;
  Trigger();
}

void VersionOperation::HandleStartReply(int status, ParsedData& document) {
  if (status != 200) return;
  phase = PHASE_PROGRESS;
  SetPeriod(200);
  ReadResponseUri(document);
}

void VersionOperation::HandleProgressReply(int, ParsedData& document) {
  const json::Object& reply = document.Object();
  int32_t state = 0;
  if (!json::GetInt(reply, "state", state) || state != 1004) return;
  bool playable = false, needsRebase = false;
  std::string localVersion;
  const bool hasPlayable = json::GetBool(reply, "playable", playable);
  json::GetBool(reply, "needs_rebase", needsRebase);
  json::GetString(reply, "local_version", localVersion);
  // Only an explicit false sets this bit; a reply without "playable" does not.
  if (hasPlayable && !playable) dispatchFlags |= 4;
  // Read on the policy thread, the only one that writes the status.
  const ServerData& status = *gameData->status;
  // This comparison has to precede MergeStatus, which may change the values compared. Fields
  // absent from the reply count as false or empty here.
  if (status.playable != playable || status.local_version != localVersion || status.needs_rebase != needsRebase)
    TriggerKey(GameData::PolicyKeyFor(uid));
  if (gameData->MergeStatus(reply)) dispatchFlags |= 1;
  Finish();
  SetPeriod(GetPeriod());
}

bool VersionOperation::HandleError(AgentEvents&, ParsedData&, int32_t code) {
  Finish();
  if (code == 2426) return true;
  SetPeriod(GetPeriod());
  return false;
}

void VersionOperation::Dispatch(AgentEvents& events) {
  if (dispatchFlags & 1) events.OnGameChanged(uid, gameData);
  if (dispatchFlags & 4) events.OnVersion(uid, gameData->status->current_version);
}

}  // namespace Agent
