/*
 * Turns each Agent report into a call on the registered listeners, after filtering by uid. Reports
 * about a form or an install that did not start go to the install context found under the uid, and
 * an accepted form goes to both sides. The context map is guarded by its own mutex and holds plain
 * pointers that the router does not own. The games-list state has no lock; it moves one way, from
 * waiting for the first list, through waiting for statuses, to complete.
 */
#include "src/Agent/AgentEventRouter.h"

#include "src/Agent/ProductUid.h"

namespace Agent {

// When the uid is taken, emplace leaves the earlier context in place. The pointer is stored as it
// is, so the context must be unregistered before it is destroyed.
bool AgentEventRouter::RegisterInstallContext(InstallContext* context) {
  std::lock_guard<std::recursive_mutex> hold(contextMutex_);
  return contexts_.emplace(context->GetUid(), context).second;
}

void AgentEventRouter::UnregisterInstallContext(const std::string& uid) {
  std::lock_guard<std::recursive_mutex> hold(contextMutex_);
  contexts_.erase(uid);
}

// The lock covers the lookup alone, so the owner must keep the context alive for as long as a
// report may still be using it.
InstallContext* AgentEventRouter::FindInstallContext(const std::string& uid) {
  std::lock_guard<std::recursive_mutex> hold(contextMutex_);
  auto it = contexts_.find(uid);
  return it == contexts_.end() ? nullptr : it->second;
}

// Every notification binds copies of its arguments, so a listener never sees
// a caller's object change under it.
void AgentEventRouter::OnError(const AgentErrorData& error) {
  listeners_.Notify([error](AgentListener* l) { l->OnError(error); });
}

void AgentEventRouter::OnStatus(const std::string& uid, int status) {
  listeners_.Notify([uid, status](AgentListener* l) { l->OnStatus(uid, status); });
}

void AgentEventRouter::OnErrorCleared(const std::string& uid, int previousCode) {
  listeners_.Notify([uid, previousCode](AgentListener* l) { l->OnErrorCleared(uid, previousCode); });
}

void AgentEventRouter::OnProgress(const std::string& uid, const Corvanta::Lock::RefPtr<InstallProgressInfo>& progress,
                                  bool backfill) {
  if (backfill)
    listeners_.Notify([uid, progress](AgentListener* l) { l->OnBackfillProgress(uid, progress); });
  else
    listeners_.Notify([uid, progress](AgentListener* l) { l->OnInstallProgress(uid, progress); });
}

// Not filtered: changes to the client's own data reach the listeners too.
void AgentEventRouter::OnGameChanged(const std::string& uid, const Corvanta::Lock::RefPtr<GameData>& data) {
  listeners_.Notify([uid, data](AgentListener* l) { l->OnGameChanged(uid, data); });
}

void AgentEventRouter::OnPlayableChanged(const std::string& uid) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid](AgentListener* l) { l->OnPlayableChanged(uid); });
}

void AgentEventRouter::OnVersion(const std::string& uid, const std::string& version) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid, version](AgentListener* l) { l->OnVersion(uid, version); });
}

void AgentEventRouter::OnInstallFormAccepted(const std::string& uid) {
  // The context is called after its mutex is released.
  if (InstallContext* context = FindInstallContext(uid)) context->OnInstallStarted();
  listeners_.Notify([uid](AgentListener* l) { l->OnInstallFormAccepted(uid); });
}

void AgentEventRouter::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
  listeners_.Notify([uid, type, status](AgentListener* l) { l->OnOperationStatus(uid, type, status); });
}

void AgentEventRouter::OnUpdateStarted(const std::string& uid, bool freshInstall) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid, freshInstall](AgentListener* l) { l->OnUpdateStarted(uid, freshInstall); });
}

// An update of the product is announced as a client update, with its version; one under the client
// uid is dropped; a game's is passed on without the version. The product test must come first,
// because the general filter would swallow that uid as well.
void AgentEventRouter::OnUpdateCompleted(const std::string& uid, const std::string& version, bool freshInstall) {
  if (IsProductUid(uid)) {
    const std::string product = GetProductUid();
    listeners_.Notify([product, version](AgentListener* l) { l->OnClientUpdateCompleted(product, version); });
    return;
  }
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid, freshInstall](AgentListener* l) { l->OnUpdateCompleted(uid, freshInstall); });
}

void AgentEventRouter::OnInstallBlocked(const std::string& uid, bool freshInstall) {
  // Hides blocked updates of the client but lets a blocked fresh install of it through.
  if (IsProductOrClientUid(uid) && !freshInstall) return;
  listeners_.Notify([uid, freshInstall](AgentListener* l) { l->OnInstallBlocked(uid, freshInstall); });
}

void AgentEventRouter::OnUpdateWaiting(const std::string& uid) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid](AgentListener* l) { l->OnUpdateWaiting(uid); });
}

void AgentEventRouter::OnUpdateWaitingEnded(const std::string& uid) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid](AgentListener* l) { l->OnUpdateWaitingEnded(uid); });
}

void AgentEventRouter::OnBackfillStarted(const std::string& uid) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid](AgentListener* l) { l->OnBackfillStarted(uid); });
}

void AgentEventRouter::OnBackfillCompleted(const std::string& uid) {
  if (IsProductOrClientUid(uid)) return;
  listeners_.Notify([uid](AgentListener* l) { l->OnBackfillCompleted(uid); });
}

void AgentEventRouter::OnInstallFormRequest(const std::string& uid, const Corvanta::Lock::RefPtr<InstallForm>& form) {
  // Without a context the form is dropped, and listeners are not told in either case.
  if (InstallContext* context = FindInstallContext(uid)) context->OnInstallFormRequest(form);
}

void AgentEventRouter::OnInstallNotStarted(const std::string& uid) {
  if (InstallContext* context = FindInstallContext(uid)) {
    context->OnInstallNotStarted();
    return;
  }
  // Without a context the caller would wait for an install that never
  // comes: it hears of it as an error.
  AgentErrorData error;
  error.target = uid;
  error.code = kErrorInstallNotStarted;
  OnError(error);
}

void AgentEventRouter::OnGameRemoved(const std::string& uid) {
  listeners_.Notify([uid](AgentListener* l) { l->OnGameRemoved(uid); });
}

// Listeners get the list before any completion notice. A first list that is empty, or names just
// the product, completes within this same call.
void AgentEventRouter::OnGameList(const std::vector<std::string>& uids) {
  TrackGameList(uids);
  listeners_.Notify([uids](AgentListener* l) { l->OnGameList(uids); });
  CheckGameListComplete();
}

// A status may arrive before the first list. It is remembered as true, and the emplace in
// TrackGameList does not overwrite it, so that game will not hold completion back.
void AgentEventRouter::OnGameStatusReported(const std::string& uid) {
  if (IsProductOrClientUid(uid) || gameListComplete_) return;
  pendingGameStatus_[uid] = true;
  if (gameListReceived_) CheckGameListComplete();
}

void AgentEventRouter::TrackGameList(const std::vector<std::string>& uids) {
  if (gameListReceived_) return;
  gameListReceived_ = true;
  for (const std::string& uid : uids)
    if (!IsProductOrClientUid(uid)) pendingGameStatus_.emplace(uid, false);
}

void AgentEventRouter::CheckGameListComplete() {
  if (!gameListReceived_ || gameListComplete_) return;
  for (const auto& [uid, reported] : pendingGameStatus_)
    if (!reported) return;
  // Set before notifying, so a listener that calls back into the router cannot trigger the notice
  // a second time.
  gameListComplete_ = true;
  listeners_.Notify([](AgentListener* l) { l->OnGameListComplete(); });
}

}  // namespace Agent
