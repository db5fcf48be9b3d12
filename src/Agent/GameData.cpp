/*
 * Keeps a game's status and install answers, and maps the Agent's operation names to types. Some
 * writers swap the status object and others change it in place, but all the status methods here
 * hold statusMutex_, so CopyStatus sees no half-made write. The lock does not cover request, nor
 * code that reads the status member directly.
 */
#include "src/Agent/GameData.h"

#include <cstring>

#include "src/Agent/Replies.h"

namespace Agent {

AgentOpType AgentOpTypeFromName(const std::string& name) {
  static const struct {
    const char* name;
    AgentOpType type;
  } kNames[] = {
      {"install", OP_INSTALL},
      {"update", OP_INSTALL},
      {"version", OP_VERSION},
      {"gamesession", OP_GAME_SESSION},
      {"repair", OP_REPAIR},
      {"uninstall", OP_UNINSTALL},
      {"delinstallres", OP_DELETE_INSTALL_RESOURCE},
      {"backfill", OP_BACKFILL},
      {"move", OP_MOVE},
      {"modify", OP_MODIFY},
      {"createshortcut", OP_CREATE_SHORTCUT},
  };
  // The match is exact and case-sensitive. Both "install" and "update" give OP_INSTALL, and an
  // unlisted name gives OP_UNKNOWN.
  for (const auto& entry : kNames)
    if (name == entry.name) return entry.type;
  return OP_UNKNOWN;
}

const char* InstallTypeName(InstallType type) { return type == INSTALL_DISK ? "disk" : "torrent"; }

bool ServerData::operator==(const ServerData& o) const {
  // SetServerData relies on this comparison to notice a change, so a field missing from the list
  // would not cause a replacement by itself.
  return installed == o.installed && playable == o.playable && download_complete == o.download_complete &&
         patch_application_complete == o.patch_application_complete &&
         background_download_complete == o.background_download_complete &&
         background_download_available == o.background_download_available && needs_rebase == o.needs_rebase &&
         update_method == o.update_method && update_progress == o.update_progress && install_dir == o.install_dir &&
         local_version == o.local_version && current_version == o.current_version &&
         supports_multibox == o.supports_multibox && selected_locale == o.selected_locale &&
         display_locales == o.display_locales && installed_locales == o.installed_locales && binaries == o.binaries &&
         branch == o.branch && last_played == o.last_played;
}

// The result points into binaries, so it lasts only while this ServerData lives and the entry
// stays in the map.
const LaunchRecord* ServerData::GetGameBinary() const {
  if (!statusKnown) return nullptr;
  auto it = binaries.find("game");
  if (it == binaries.end()) it = binaries.find("");
  return it == binaries.end() ? nullptr : &it->second;
}

GameData::GameData(const std::string& uid)
    : RefCounted(0), key(PolicyKeyFor(uid)), status(new ServerData), request(new LocalRequestInfo) {}

// The same uid gives the same key text: "g1" becomes "game data g1".
PolicyKey GameData::PolicyKeyFor(const std::string& uid) { return PolicyKey("game data " + uid); }

bool GameData::SetServerData(const Corvanta::Lock::RefPtr<ServerData>& newStatus) {
  std::lock_guard<std::mutex> hold(statusMutex_);
  bool replaced = false;
  // A null or equal status leaves the stored object in place, so pointers to it stay current.
  if (newStatus && (!status || *newStatus != *status)) {
    status = newStatus;
    replaced = true;
  }
  // This follows the swap because a newly parsed status can arrive with the flag still off.
  if (status) status->statusKnown = true;
  return replaced;
}

// Needs a non-null status, which the constructor provides; SetPlayable has the same precondition.
bool GameData::SetInstalled(bool value) {
  std::lock_guard<std::mutex> hold(statusMutex_);
  bool changed = status->installed != value;
  status->installed = value;
  return changed;
}

bool GameData::SetPlayable(bool value) {
  std::lock_guard<std::mutex> hold(statusMutex_);
  bool changed = status->playable != value;
  status->playable = value;
  return changed;
}

void GameData::ReplaceStatus(const Corvanta::Lock::RefPtr<ServerData>& fresh) {
  std::lock_guard<std::mutex> hold(statusMutex_);
  status = fresh;
}

void GameData::SetStatusKnown(bool known) {
  std::lock_guard<std::mutex> hold(statusMutex_);
  if (status) status->statusKnown = known;
}

bool GameData::MergeStatus(const json::Object& reply) {
  std::lock_guard<std::mutex> hold(statusMutex_);
  return status && MergeGameStatus(reply, *status);
}

Corvanta::Lock::RefPtr<ServerData> GameData::CopyStatus() const {
  std::lock_guard<std::mutex> hold(statusMutex_);
  // The fields are copied while the lock is held. Handing out the pointer instead would share an
  // object that later merges change in place.
  return status ? Corvanta::Lock::RefPtr<ServerData>(new ServerData(*status)) : Corvanta::Lock::RefPtr<ServerData>();
}

}  // namespace Agent
