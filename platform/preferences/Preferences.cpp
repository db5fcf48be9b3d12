/*
 * Keeps settings in one property-list file per domain, below the user's configuration folder.
 * Reads parse the file anew and hold no state between calls. A write takes a process-wide lock,
 * makes the folder, reloads the file, changes one key and replaces the file.
 */
#include "platform/preferences/Preferences.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/bundle/PropertyList.h"

namespace platform::preferences {
namespace {

using platform::bundle::PropertyList;

// Serialises read-modify-write within the process; the atomic rename covers
// readers in other processes.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string HomeFolder() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

bool MakeFolders(const std::string& path) {
  // The search starts at 1 so that the leading "/" does not yield an empty first part. "/a/b"
  // makes "/a", then find gives npos and the whole path is made last.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    // Existing upper folders are the normal case, so EEXIST is no failure.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

std::string PreferencesFolder() {
  // A relative value is ignored, as the XDG base directory rules ask.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
  return HomeFolder() + "/.config";
}

Domain::Domain(std::string name) : Domain(std::move(name), PreferencesFolder()) {}

Domain::Domain(std::string name, std::string folder) : path_(folder + "/" + name + ".plist") {}

std::optional<std::string> Domain::ReadString(const std::string& key) const {
  auto list = PropertyList::ReadFile(path_);
  if (!list) return std::nullopt;
  return list->GetString(key);
}

std::optional<bool> Domain::ReadBool(const std::string& key) const {
  auto list = PropertyList::ReadFile(path_);
  if (!list) return std::nullopt;
  return list->GetBool(key);
}

bool Domain::WriteString(const std::string& key, const std::string& value) const {
  // Taken before the reload: two threads starting from the same contents would otherwise lose one
  // of their keys.
  std::lock_guard<std::mutex> lock(WriteMutex());
  const auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path_.substr(0, slash))) return false;
  auto list = PropertyList::ReadFile(path_);
  // Stands in when there is no list to load, as on the first write.
  PropertyList fresh;
  PropertyList& target = list ? *list : fresh;
  target.SetString(key, value);
  return target.WriteFileAtomically(path_);
}

}  // namespace platform::preferences
