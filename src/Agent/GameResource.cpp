/*
 * Ties one game uid to its status, its operations and the policies that run them. Unless polling
 * is disabled, the constructor triggers a version operation and adds the status poll. Each poll
 * reply is parsed into a scratch status, compared with the stored one and turned into flag bits,
 * from which Dispatch raises the events. GetOperation creates operations on demand, one per type,
 * and mutex_ guards their list.
 */
#include "src/Agent/GameResource.h"

#include <algorithm>

#include "src/Agent/BackfillOperation.h"
#include "src/Agent/ExecuteOperation.h"
#include "src/Agent/InstallOperation.h"
#include "src/Agent/RegisterOperation.h"
#include "src/Agent/Replies.h"
#include "src/Agent/UninstallOperation.h"
#include "src/Agent/VersionOperation.h"
#include "src/json/Lookup.h"

namespace Agent {

// link and gameData are built from the member uid, since the parameter has been moved from; uid
// must therefore stay declared ahead of them.
GameResource::GameResource(std::string uid_, const Corvanta::Lock::RefPtr<PolicyHandler>& handler, bool disabled)
    : RefCounted(0),
      uid(std::move(uid_)),
      link("/game/" + uid),
      policyHandler(handler),
      gameData(new GameData(uid)),
      pollingDisabled(disabled) {
  if (pollingDisabled) return;
  // GetOperation comes first because it adds the policy under the key that the next two calls use.
  Corvanta::Lock::RefPtr<Operation> version = GetOperation(OP_VERSION, true);
  policyHandler->SetPeriod(version->GetPolicyKey(), version->GetPeriod());
  policyHandler->Trigger(version->GetPolicyKey());
  // The poll holds the resource; both live as long as the manager keeps the policy.
  policyHandler->AddPolicy(
      gameData->key, policyHandler->MakePolicy(Corvanta::Lock::RefPtr<BaseMessage>(new GameMessage(this)), 60000));
}

// The start flag picks between the start and attach phases. Register and ignored operations take
// no phase, so the flag has no effect on them.
Corvanta::Lock::RefPtr<Operation> GameResource::CreateOperation(AgentOpType type, bool start) {
  const int32_t phase = start ? PHASE_START : PHASE_ATTACH;
  switch (type) {
    case OP_INSTALL:
      return Corvanta::Lock::RefPtr<Operation>(new InstallOperation(uid, phase, policyHandler, gameData));
    case OP_VERSION:
      return Corvanta::Lock::RefPtr<Operation>(new VersionOperation(uid, phase, policyHandler, gameData));
    case OP_GAME_SESSION:
      return Corvanta::Lock::RefPtr<Operation>(new ExecuteOperation(uid, phase, policyHandler));
    case OP_UNINSTALL:
      return Corvanta::Lock::RefPtr<Operation>(new UninstallOperation(uid, phase, policyHandler, gameData));
    case OP_DELETE_INSTALL_RESOURCE:
      return Corvanta::Lock::RefPtr<Operation>(new DeleteInstallResourceOperation(uid, phase, policyHandler));
    case OP_BACKFILL:
      return Corvanta::Lock::RefPtr<Operation>(new BackfillOperation(uid, phase, policyHandler, gameData));
    case OP_REGISTER:
      return Corvanta::Lock::RefPtr<Operation>(new RegisterOperation(uid, policyHandler, gameData));
    case OP_CREATE_SHORTCUT:
      return Corvanta::Lock::RefPtr<Operation>(new CreateShortcutOperation(uid, phase, policyHandler));
    default:
      return Corvanta::Lock::RefPtr<Operation>(new IgnoredOperation(uid, type, policyHandler));
  }
}

// The start flag matters only when the operation is created; an existing one is returned in
// whatever phase it has reached.
Corvanta::Lock::RefPtr<Operation> GameResource::GetOperation(AgentOpType type, bool start) {
  // One lock covers both the search and the insertion, so two threads cannot each add an operation
  // of the same type.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (const Corvanta::Lock::RefPtr<Operation>& operation : operations_)
    if (operation->GetType() == type) return operation;
  Corvanta::Lock::RefPtr<Operation> created = CreateOperation(type, start);
  operations_.push_back(created);
  policyHandler->AddPolicy(created->GetPolicyKey(),
                           policyHandler->MakePolicy(Corvanta::Lock::RefPtr<BaseMessage>(new OperationMessage(created)),
                                                     kOnlyWhenTriggered));
  return created;
}

// Unlike GetOperation this creates nothing, and returns a null pointer when the type has no
// operation yet.
Corvanta::Lock::RefPtr<Operation> GameResource::FindOperation(AgentOpType type) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  for (const Corvanta::Lock::RefPtr<Operation>& operation : operations_)
    if (operation->GetType() == type) return operation;
  return {};
}

bool GameResource::ApplyGameStatus(const Corvanta::Lock::RefPtr<GameData>& scratch,
                                   const std::vector<std::pair<std::string, std::string>>& jobs) {
  if (pollingDisabled) return false;
  // When the statuses differ, the scratch object itself becomes the stored status, so the caller
  // must not go on using it as a scratch area.
  bool changed = gameData->SetServerData(scratch->status);
  for (const auto& [name, address] : jobs) {
    // The Agent already lists these jobs, so a missing operation is created to attach rather than
    // to start. "install" and "update" share one operation; if a reply lists both, the later
    // address stands.
    Corvanta::Lock::RefPtr<Operation> operation = GetOperation(AgentOpTypeFromName(name), false);
    if (operation->responseUri != address) {
      operation->responseUri = address;
      changed = true;
    }
  }
  return changed;
}

// True only on the step from not installed to installed. Clearing the flag is stored but returns
// false, and SetPlayable works the same way.
bool GameResource::SetInstalled(bool installed) { return gameData->SetInstalled(installed) && installed; }

bool GameResource::SetPlayable(bool playable) { return gameData->SetPlayable(playable) && playable; }

bool GameResource::SetLink(const std::string& text) {
  if (link == text) return false;
  link = text;
  return true;
}

void GameResource::SetLocalRequestInfo(const Corvanta::Lock::RefPtr<LocalRequestInfo>& request) {
  // The answers are stored before the trigger, so a run it starts can already find them.
  gameData->request = request;
  Corvanta::Lock::RefPtr<Operation> install = GetOperation(OP_INSTALL, true);
  policyHandler->Trigger(install->GetPolicyKey());
}

// Merges the form's answers into the stored ones and collects the effect in mark. Bit 1 asks for
// an install run, while bit 2 records a change that does not ask for one by itself. Answers that
// are missing or equal to the stored value leave both the field and mark alone.
void GameResource::SubmitInstallForm(const ParsedData& answers) {
  const json::Object& a = answers.Object();
  LocalRequestInfo& r = *gameData->request;
  int mark = 0;
  auto text = [&](const char* name, std::string& field, int bits) {
    std::string value;
    if (json::GetString(a, name, value) && value != field) {
      field = value;
      mark |= bits;
    }
  };
  text("game_dir", r.game_dir, 3);
  bool eula = false;
  if (json::GetBool(a, "eula", eula) && eula != r.eula) {
    r.eula = eula;
    mark |= 1;
  }
  int32_t level = 0;
  if (json::GetInt(a, "expansionLevel", level) && level != r.expansionLevel) {
    r.expansionLevel = level;
    mark |= 2;
  }
  text("authentication_key", r.authentication_key, 1);
  text("primary_language", r.primary_language, 3);
  std::string language;
  if (json::GetString(a, "add_language", language) &&
      std::find(r.languages.begin(), r.languages.end(), language) == r.languages.end()) {
    r.languages.push_back(language);
    mark |= 3;
  }
  // Removal comes after adding, so a language named in both answers ends up absent from the list.
  if (json::GetString(a, "remove_language", language) &&
      std::find(r.languages.begin(), r.languages.end(), language) != r.languages.end()) {
    r.languages.erase(std::remove(r.languages.begin(), r.languages.end(), language), r.languages.end());
    mark |= 3;
  }
  text("selected_locale", r.selected_locale, 3);
  text("selected_locale_audio", r.selected_locale_audio, 3);
  text("shortcut", r.shortcut, 3);
  // Returns whether the answer was present, not whether it changed anything. That makes tome_path
  // win: tome_torrent is read only when there is no tome_path.
  auto media = [&](const char* name, InstallType type) {
    std::string value;
    if (!json::GetString(a, name, value)) return false;
    // A change of medium counts even when the text is the same, and the text is compared before it
    // is overwritten below.
    if (r.installType != type) {
      r.installType = type;
      mark |= 3;
    } else if (value != r.tome) {
      mark |= 3;
    }
    r.tome = value;
    return true;
  };
  if (!media("tome_path", INSTALL_DISK)) media("tome_torrent", INSTALL_TORRENT);
  bool finalized = false, finalizedChanged = false;
  if (json::GetBool(a, "finalized", finalized) && finalized != r.finalized) {
    r.finalized = finalized;
    finalizedChanged = true;
    mark |= 3;
  }
  bool interrupt = false;
  // A new game_dir gives mark 3, and 3 & 1 triggers the install. A new expansionLevel alone gives
  // mark 2, which triggers nothing and, not being 0, also rules out force_interrupt.
  const bool trigger = (mark & 1) || (mark == 0 && !finalizedChanged && json::GetBool(a, "force_interrupt", interrupt));
  if (trigger) policyHandler->Trigger(GetOperation(OP_INSTALL, true)->GetPolicyKey());
}

void GameResource::CancelOperations() {
  std::vector<Corvanta::Lock::RefPtr<Operation>> list;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Copying the list lets RequestCancel run without mutex_ held, and the copied references keep
    // the operations alive meanwhile.
    list = operations_;
  }
  for (const Corvanta::Lock::RefPtr<Operation>& operation : list)
    if (!operation->keepOnCancelAll) operation->RequestCancel();
}

// Only an install or a game session makes backfill give way; other types return at once. Nothing
// here starts the backfill again.
void GameResource::PauseBackfillFor(AgentOpType type) {
  if (type != OP_INSTALL && type != OP_GAME_SESSION) return;
  std::vector<Corvanta::Lock::RefPtr<Operation>> list;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    list = operations_;
  }
  for (const Corvanta::Lock::RefPtr<Operation>& operation : list)
    if (operation->GetType() == OP_BACKFILL) operation->RequestCancel();
}

std::vector<std::pair<std::string, std::string>> GameMessage::ParseOperations(const json::Object& reply) {
  std::vector<std::pair<std::string, std::string>> jobs;
  const json::Array* list = json::GetArray(reply, "operations");
  if (!list) return jobs;
  for (const json::UnknownElement& element : *list) {
    // The try block sits inside the loop, so one bad element does not lose the jobs after it.
    try {
      std::string name, address;
      if (json::GetFirstString(element.AsObject(), name, address)) jobs.emplace_back(name, address);
    } catch (const json::Exception&) {
      // Elements that are not objects are skipped.
    }
  }
  return jobs;
}

void GameMessage::HandleReply(int, ParsedData& document) {
  flags = 0;
  Corvanta::Lock::RefPtr<GameData> scratch(new GameData("_TEMPORARY_"));
  // SetInstalled(true) below marks the stored status the same way; left false here, the flag could
  // count as a difference on every poll.
  scratch->status->installed = true;
  ParseGameStatus(document.Object(), *scratch->status);
  const auto jobs = ParseOperations(document.Object());
  const bool becameInstalled = resource_->SetInstalled(true);
  bool changed = becameInstalled;
  // This must run before ApplyGameStatus, which may store the new status and so hide the step to
  // playable. On the first reply no status is known yet, so no playable event is raised.
  if (resource_->gameData->status->statusKnown && resource_->gameData->SetPlayable(scratch->status->playable)) {
    flags |= 2;
    changed = true;
  }
  if (resource_->ApplyGameStatus(scratch, jobs)) changed = true;
  if (changed) flags |= 1;
  // By now the stored status is the one just parsed or an equal one, so update_method reflects
  // this reply.
  if (becameInstalled && resource_->gameData->status->update_method != 2) {
    if (Corvanta::Lock::RefPtr<Operation> version = resource_->FindOperation(OP_VERSION))
      resource_->policyHandler->Trigger(version->GetPolicyKey());
  }
  if (resource_->firstReportPending) {
    flags |= 0x10;
    resource_->firstReportPending = false;
  }
  // A known game that becomes playable gives 2 | 1 = 3 and is dispatched; a reply that changes
  // nothing gives 0 and ends here.
  state = flags ? MESSAGE_DISPATCH : MESSAGE_DONE;
}

void GameMessage::OnNotFound() {
  flags = 0;
  // Read before ReplaceStatus, since the fresh status is not installed and would hide the removal.
  const bool wasInstalled = resource_->gameData->status && resource_->gameData->status->installed;
  Corvanta::Lock::RefPtr<ServerData> fresh(new ServerData);
  // Not found is an answer too, so the empty status counts as known.
  fresh->statusKnown = true;
  resource_->gameData->ReplaceStatus(fresh);
  if (resource_->firstReportPending) {
    flags |= 0x10;
    resource_->firstReportPending = false;
  }
  if (wasInstalled) flags |= 8;
  // An installed game whose first report is pending gives 0x10 | 8 = 0x18, so Dispatch raises the
  // removal and then the report.
  state = flags ? MESSAGE_DISPATCH : MESSAGE_DONE;
}

// The report comes last, so a listener has heard of any change or removal before it.
void GameMessage::Dispatch(AgentEvents& events) {
  if (flags & 1) events.OnGameChanged(resource_->uid, resource_->gameData);
  if (flags & 2) events.OnPlayableChanged(resource_->uid);
  if (flags & 8) events.OnGameRemoved(resource_->uid);
  if (flags & 0x10) events.OnGameStatusReported(resource_->uid);
}

}  // namespace Agent
