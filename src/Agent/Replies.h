#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/lock/RefCounted.h"
#include "src/Agent/GameData.h"
#include "src/json/Elements.h"

namespace Agent {

// An install's progress as the Agent reports it.
class InstallProgressInfo : public Corvanta::Lock::RefCounted {
 public:
  InstallProgressInfo() : RefCounted(0) {}

  int32_t state = 0;
  int32_t error = 0;
  std::map<std::string, std::string> error_details;
  double progress = 0;
  double playable_progress = 0;
  int32_t time_playable = 0;
  int32_t time_complete = 0;
  int32_t download_rate = 0;
  int64_t download_remaining = 0;
  std::string error_message;
  std::vector<double> thresholds;
  bool paused = false;
  bool update_applied = false;
  bool critical_update = false;
  int64_t size = 0;
  std::vector<int64_t> download_total;
  std::vector<int64_t> download_current;
  std::vector<int64_t> update_total;
  std::vector<int64_t> update_current;
  int32_t previous_error = 0;  // `error` before the latest merge
};

// A launched game as the Agent reports it.
class GameSession : public Corvanta::Lock::RefCounted {
 public:
  GameSession() : RefCounted(0) {}

  int32_t pid = 0;
  bool run64bit = false;
  std::string launch_path;
  std::vector<std::string> launch_arguments;
};

// Readers of the Agent's documents. None throws: absent or mistyped members
// are not taken.

// Reads a game status into a record, normally a fresh one.
void ParseGameStatus(const json::Object& object, ServerData& data);
// Copies what differs from a game status into an existing record; true when
// anything changed.
bool MergeGameStatus(const json::Object& object, ServerData& data);
// The "name" Object of launch records; false when it is missing, not an
// Object, or holds a member that is not an Object (entries before it stay).
bool ParseBinaries(const json::Object& object, const std::string& name, std::map<std::string, LaunchRecord>& binaries);
void ParseBinary(const json::Object& object, LaunchRecord& entry);
// Copies what differs; true when anything changed. `previous_error` takes the
// error held before.
bool MergeInstallProgress(const json::Object& object, InstallProgressInfo& info);
// False, reading nothing else, when "pid" is missing or not a Number.
bool ParseGameSession(const json::Object& object, GameSession& session);

}  // namespace Agent

namespace json {
// The member read by Agent::ParseGameSession.
bool GetGameSession(const Object& object, const std::string& name, Agent::GameSession& session);
}  // namespace json
