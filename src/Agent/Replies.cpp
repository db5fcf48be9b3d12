/*
 * Copies the Agent's JSON replies into the program's records. The Parse functions write straight
 * into a record, while the Merge functions compare first and return whether anything changed, so a
 * caller can tell a repeated reply from news. In both, a member that is absent or of the wrong
 * type leaves its field alone. Game statuses also carry a map of launch records, in which the
 * empty name holds the binary described by the top-level launch keys.
 */
#include "src/Agent/Replies.h"

#include <cmath>

#include "src/json/Lookup.h"

namespace Agent {
namespace {

// NaN differs from everything, itself included, so a NaN field counts as changed on each merge
// that delivers a number for it. The non-template overloads are chosen for doubles and vectors of
// doubles; other types use the template below.
bool Differs(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }
bool Differs(const std::vector<double>& a, const std::vector<double>& b) {
  // Sizes are compared first, which keeps the index below valid for both vectors.
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (Differs(a[i], b[i])) return true;
  return false;
}
template <typename T>
bool Differs(const T& a, const T& b) {
  return !(a == b);
}

// Takes the value when the reader found one and it differs from the field.
template <typename T, typename Reader>
void Merge(const json::Object& object, const char* key, T& field, Reader read, bool& changed) {
  // The reader fills a temporary, so a read that fails partway cannot damage the field. An equal
  // value is dropped without setting the flag, and the flag is never cleared here, so it gathers
  // over a run of calls.
  T value{};
  if (read(object, key, value) && Differs(value, field)) {
    field = std::move(value);
    changed = true;
  }
}

// The caller picks the result for an unknown text: a fresh read passes the value already held, a
// merge passes the default.
int32_t UpdateMethodOf(const std::string& text, int32_t otherwise) {
  if (text == "patch on demand") return 0;
  if (text == "client update") return 1;
  return otherwise;
}

// The launch keys that describe the unnamed binary; true when any was present.
bool ReadUnnamedBinary(const json::Object& object, LaunchRecord& entry) {
  // The results are joined with |= because a short-circuiting || would skip the remaining keys
  // once one was found.
  bool any = json::GetString(object, "binary_launch_path", entry.relative_path);
  any |= json::GetString(object, "binary_launch_path64", entry.relative_path_64);
  any |= json::GetStringArray(object, "launch_arguments", entry.launch_arguments);
  return any;
}

}  // namespace

void ParseBinary(const json::Object& object, LaunchRecord& entry) {
  json::GetString(object, "relative_path", entry.relative_path);
  json::GetString(object, "relative_path_64", entry.relative_path_64);
  json::GetStringArray(object, "launch_arguments", entry.launch_arguments);
}

bool ParseBinaries(const json::Object& object, const std::string& name, std::map<std::string, LaunchRecord>& binaries) {
  const json::Object* members = json::GetObject(object, name);
  if (!members) return false;
  for (const auto& member : *members) {
    const json::Object* record = json::GetObject(*members, member.name);
    // GetObject finds the first member of a name; a repeated name reads as the first.
    if (!record) return false;
    // Indexing creates the entry even when the record is an empty Object, so a binary listed as {}
    // still appears, with blank fields.
    ParseBinary(*record, binaries[member.name]);
  }
  return true;
}

void ParseGameStatus(const json::Object& o, ServerData& d) {
  json::GetString(o, "install_dir", d.install_dir);
  json::GetString(o, "local_version", d.local_version);
  json::GetString(o, "current_version", d.current_version);
  json::GetString(o, "selected_locale", d.selected_locale);
  json::GetBool(o, "supports_multibox", d.supports_multibox);
  json::GetStringArray(o, "display_locales", d.display_locales);
  json::GetStringArray(o, "installed_locales", d.installed_locales);
  json::GetBool(o, "playable", d.playable);
  json::GetBool(o, "needs_rebase", d.needs_rebase);
  json::GetInt64(o, "last_played", d.last_played);
  json::GetBool(o, "background_download_available", d.background_download_available);
  json::GetBool(o, "background_download_complete", d.background_download_complete);
  json::GetNumber(o, "update_progress", d.update_progress);
  json::GetBool(o, "download_complete", d.download_complete);
  json::GetBool(o, "patch_application_complete", d.patch_application_complete);
  json::GetString(o, "branch", d.branch);
  std::string method;
  // An unknown text keeps the method the record already has, unlike in MergeGameStatus.
  if (json::GetString(o, "update_method", method)) d.update_method = UpdateMethodOf(method, d.update_method);
  // The result is ignored, so entries read before a malformed member stay in the record.
  ParseBinaries(o, "binaries", d.binaries);
  LaunchRecord unnamed;
  ReadUnnamedBinary(o, unnamed);
  // The unnamed entry is written even when no launch key was present, so it exists after each
  // parse. It also replaces an entry that "binaries" itself listed under the empty name.
  d.binaries[""] = unnamed;
}

bool MergeGameStatus(const json::Object& o, ServerData& d) {
  bool changed = false;
  Merge(o, "install_dir", d.install_dir, json::GetString, changed);
  Merge(o, "local_version", d.local_version, json::GetString, changed);
  Merge(o, "current_version", d.current_version, json::GetString, changed);
  Merge(o, "selected_locale", d.selected_locale, json::GetString, changed);
  Merge(o, "supports_multibox", d.supports_multibox, json::GetBool, changed);
  Merge(o, "display_locales", d.display_locales, json::GetStringArray, changed);
  Merge(o, "installed_locales", d.installed_locales, json::GetStringArray, changed);
  Merge(o, "playable", d.playable, json::GetBool, changed);
  Merge(o, "needs_rebase", d.needs_rebase, json::GetBool, changed);
  Merge(o, "last_played", d.last_played, json::GetInt64, changed);
  Merge(o, "background_download_available", d.background_download_available, json::GetBool, changed);
  Merge(o, "background_download_complete", d.background_download_complete, json::GetBool, changed);
  Merge(o, "update_progress", d.update_progress, json::GetNumber, changed);
  Merge(o, "download_complete", d.download_complete, json::GetBool, changed);
  Merge(o, "patch_application_complete", d.patch_application_complete, json::GetBool, changed);
  Merge(o, "branch", d.branch, json::GetString, changed);

  std::string method;
  if (json::GetString(o, "update_method", method)) {
    // An unknown text resets to the default of a fresh record.
    int32_t value = UpdateMethodOf(method, ServerData().update_method);
    if (value != d.update_method) {
      d.update_method = value;
      changed = true;
    }
  }

  // The reply is read into a new map and not into the record's own, so a binary that is no longer
  // listed disappears. With "game" and "tool" held and only "game" in the reply, "tool" goes.
  std::map<std::string, LaunchRecord> binaries;
  bool listed = ParseBinaries(o, "binaries", binaries);
  LaunchRecord unnamed;
  bool launchKeys = ReadUnnamedBinary(o, unnamed);
  // Either source replaces the whole map; a reply with neither leaves it alone. Launch keys
  // without a "binaries" member therefore leave just the unnamed entry.
  if (listed || launchKeys) {
    binaries[""] = unnamed;
    // Whole maps are compared, so repeating the same list reports no change.
    if (binaries != d.binaries) {
      d.binaries = std::move(binaries);
      changed = true;
    }
  }
  return changed;
}

bool MergeInstallProgress(const json::Object& o, InstallProgressInfo& p) {
  // Taken before the merge and regardless of whether the reply has an error. With 7 held, a reply
  // of 9 gives previous 7 and error 9; the same reply again gives previous 9, and this field alone
  // does not make the result true.
  p.previous_error = p.error;
  bool changed = false;
  Merge(o, "state", p.state, json::GetInt, changed);
  Merge(o, "error", p.error, json::GetInt, changed);
  Merge(o, "error_details", p.error_details, json::GetStringMap, changed);
  Merge(o, "progress", p.progress, json::GetNumber, changed);
  Merge(o, "playable_progress", p.playable_progress, json::GetNumber, changed);
  Merge(o, "time_playable", p.time_playable, json::GetInt, changed);
  Merge(o, "time_complete", p.time_complete, json::GetInt, changed);
  Merge(o, "download_rate", p.download_rate, json::GetInt, changed);
  Merge(o, "download_remaining", p.download_remaining, json::GetInt64, changed);
  Merge(o, "error_message", p.error_message, json::GetString, changed);
  Merge(o, "thresholds", p.thresholds, json::GetNumberArray, changed);
  Merge(o, "paused", p.paused, json::GetBool, changed);
  Merge(o, "update_applied", p.update_applied, json::GetBool, changed);
  Merge(o, "critical_update", p.critical_update, json::GetBool, changed);
  Merge(o, "size", p.size, json::GetInt64, changed);
  Merge(o, "download_total", p.download_total, json::GetInt64Array, changed);
  Merge(o, "download_current", p.download_current, json::GetInt64Array, changed);
  Merge(o, "update_total", p.update_total, json::GetInt64Array, changed);
  Merge(o, "update_current", p.update_current, json::GetInt64Array, changed);
  return changed;
}

bool ParseGameSession(const json::Object& o, GameSession& s) {
  // The pid is read first so that a refused session is left untouched.
  if (!json::GetInt(o, "pid", s.pid)) return false;
  json::GetString(o, "launch_path", s.launch_path);
  std::string arguments;
  json::GetString(o, "launch_arguments", arguments);
  // The Agent sends the arguments as one string, which becomes a single element and is not split.
  // Without the key an empty string is added, so the list is not empty after a successful read.
  // This appends, so pass a fresh session.
  s.launch_arguments.push_back(arguments);
  return true;
}

}  // namespace Agent

namespace json {

bool GetGameSession(const Object& object, const std::string& name, Agent::GameSession& session) {
  const Object* member = GetObject(object, name);
  return member && Agent::ParseGameSession(*member, session);
}

}  // namespace json
