#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"
#include "src/Agent/PolicyKey.h"

namespace json {
class Object;
}

namespace Agent {

// The kind of an operation, and its name in the Agent's "operations" list.
enum AgentOpType : int32_t {
  OP_UNKNOWN = 0,
  OP_INSTALL = 1,  // "install", "update"
  OP_VERSION = 2,
  OP_GAME_SESSION = 3,
  OP_REPAIR = 4,
  OP_UNINSTALL = 5,
  OP_DELETE_INSTALL_RESOURCE = 6,
  OP_BACKFILL = 7,
  OP_MOVE = 8,
  OP_MODIFY = 9,
  OP_REGISTER = 10,  // has no name in the list
  OP_CREATE_SHORTCUT = 11,
};
AgentOpType AgentOpTypeFromName(const std::string& name);

enum InstallType : int32_t {
  INSTALL_TORRENT = 0,
  INSTALL_DISK = 1,
};
// "torrent" or "disk".
const char* InstallTypeName(InstallType type);

enum InstructionsDataType : int32_t {
  INSTRUCTIONS_URL = 0,
  INSTRUCTIONS_JSON = 1,
};

// How to start one binary of a game.
struct LaunchRecord {
  std::string relative_path;
  std::string relative_path_64;
  std::vector<std::string> launch_arguments;

  bool operator==(const LaunchRecord& other) const {
    return relative_path == other.relative_path && relative_path_64 == other.relative_path_64 &&
           launch_arguments == other.launch_arguments;
  }
};

// A game's status as the Agent last reported it.
class ServerData : public Corvanta::Lock::RefCounted {
 public:
  ServerData() : RefCounted(0) {}

  bool installed = false;
  bool playable = false;
  bool download_complete = false;
  bool patch_application_complete = false;
  bool background_download_complete = false;
  bool background_download_available = false;
  bool needs_rebase = false;
  int32_t update_method = 2;  // 0 "patch on demand", 1 "client update", 2 unknown
  double update_progress = 0.0;
  std::string install_dir;
  std::string local_version = "0.0.0.0";
  std::string current_version = "0.0.0.0";
  bool supports_multibox = false;
  std::string selected_locale;
  std::vector<std::string> display_locales;
  std::vector<std::string> installed_locales;
  std::map<std::string, LaunchRecord> binaries;
  std::string branch;
  int64_t last_played = 0;
  bool statusKnown = false;

  // Every field but statusKnown; update_progress compares as a double, so a
  // not-a-number value is never equal.
  bool operator==(const ServerData& other) const;
  bool operator!=(const ServerData& other) const { return !(*this == other); }

  // The record that starts the game: "game", else the unnamed one; none
  // while no status is known.
  const LaunchRecord* GetGameBinary() const;
};

// The user's answers to the Agent's install form.
class LocalRequestInfo : public Corvanta::Lock::RefCounted {
 public:
  LocalRequestInfo() : RefCounted(0) {}

  std::string game_dir;
  int32_t expansionLevel = 0;
  std::string primary_language;
  std::string selected_locale_audio;
  std::string selected_locale;
  std::string shortcut;
  std::vector<std::string> languages;
  std::string authentication_key;
  bool eula = false;
  bool finalized = false;
  InstallType installType = INSTALL_TORRENT;
  std::string tome;
};

// A game's status and install answers under the key of its status poll.
class GameData : public Corvanta::Lock::RefCounted {
 public:
  explicit GameData(const std::string& uid);

  static PolicyKey PolicyKeyFor(const std::string& uid);

  // Replaces the stored status when the new one differs, then marks the
  // stored one known; true when it was replaced.
  bool SetServerData(const Corvanta::Lock::RefPtr<ServerData>& status);
  // True when the flag changed.
  bool SetInstalled(bool installed);
  bool SetPlayable(bool playable);
  void ReplaceStatus(const Corvanta::Lock::RefPtr<ServerData>& fresh);
  void SetStatusKnown(bool known);
  // Merges a reply's game status into the stored one; true when anything
  // changed.
  bool MergeStatus(const json::Object& reply);
  // A copy of its own, for threads other than the policy thread: every
  // write of the status, replacing or merging, takes the same lock.
  Corvanta::Lock::RefPtr<ServerData> CopyStatus() const;

  PolicyKey key;
  Corvanta::Lock::RefPtr<ServerData> status;
  Corvanta::Lock::RefPtr<LocalRequestInfo> request;

 private:
  mutable std::mutex statusMutex_;
};

}  // namespace Agent
