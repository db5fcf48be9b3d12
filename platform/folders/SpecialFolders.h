#pragma once

#include <string>

namespace platform::folders {

enum class Folder {
  kApplicationSupport,  // $XDG_DATA_HOME, default ~/.local/share
  kPreferences,         // $XDG_CONFIG_HOME, default ~/.config
  kUserLibrary,         // the user's data root, ~/.local
  kCaches,              // $XDG_CACHE_HOME, default ~/.cache
  kTemporary,           // $TMPDIR, default /tmp
  kCleanup,             // emptied at start-up: $XDG_RUNTIME_DIR, else the temporary folder
  kSharedData,          // a setting; defaults to the application-support folder
};

// The user's home folder: an absolute HOME, else the user's entry in the
// user database; empty when neither gives one.
std::string HomeFolder();

// The folder's path, without a trailing "/". Relative values of the XDG
// variables are ignored, as the XDG rules ask. Empty when the home folder is
// unknown and the folder depends on it.
std::string Path(Folder folder);

// Like Path, then creates the folder (and missing parents, mode 0700) when it
// does not exist. Empty when it cannot be created.
std::string Ensure(Folder folder);

// The shared data folder setting; empty restores the default.
void SetSharedDataFolder(const std::string& path);

}  // namespace platform::folders
