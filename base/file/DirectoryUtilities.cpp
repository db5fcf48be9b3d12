/*
 * Empties, removes, probes and lists directories by handing callbacks to ProcessDirectory. Removal
 * recurses: the callback starts a new walk for a subdirectory, clears it, then removes it, and
 * failures travel back up through the ok flags. Listing instead makes two passes, handing on files
 * as they are met and holding subdirectory names until the listing is over. The state of a call
 * lives on its own stack and reaches the callbacks through userData.
 */
#include "base/file/DirectoryUtilities.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file/ErrorState.h"
#include "base/file/File.h"

namespace Corvanta::File {
namespace {

constexpr size_t kMaxTreePath = 1023;

bool StopAtFirst(DirectoryEntry*) { return false; }

struct RemovalWalk {
  std::string directory;  // ends in a separator
  char separator;
  bool clearReadOnly;
  bool ok;
};

// lstat looks at the link itself, where stat would report on its target. A path that cannot be
// examined counts as no link.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveWalkEntry(DirectoryEntry* entry);

bool RemoveBelow(RemovalWalk& walk) { return ProcessDirectory(walk.directory.c_str(), &walk, RemoveWalkEntry, true); }

bool RemoveWalkEntry(DirectoryEntry* entry) {
  auto* walk = static_cast<RemovalWalk*>(entry->userData);
  std::string path = walk->directory + entry->name;
  if (entry->isDirectory) {
    RemovalWalk child{path + '/', walk->separator, walk->clearReadOnly, true};
    // Contents go first because a directory must be empty to be removed. A failure is noted in ok,
    // and returning true lets the walk carry on with the siblings.
    RemoveBelow(child);
    if (!child.ok) walk->ok = false;
    if (!RemoveDirectory(path.c_str())) walk->ok = false;
    return true;
  }
  // A link has no permissions of its own: changing them would change the
  // file it points at, which may lie outside the tree.
  if (walk->clearReadOnly && !IsLink(path)) SetAttributes(path.c_str(), 0x20);
  if (!Delete(path.c_str())) walk->ok = false;
  return true;
}

struct Enumeration {
  void* userData;
  DirectoryCallback callback;
  const char* directory;
  std::vector<std::string> directories;
};

bool CollectEntry(DirectoryEntry* entry) {
  auto* walk = static_cast<Enumeration*>(entry->userData);
  if (entry->isDirectory) {
    walk->directories.emplace_back(entry->name);
    return true;
  }
  DirectoryEntry file{walk->directory, entry->name, walk->userData, 0};
  return walk->callback(&file);
}

}  // namespace

bool IsDirectoryEmpty(const char* path) {
  bool any = false;
  struct Probe {
    static bool Seen(DirectoryEntry* entry) {
      *static_cast<bool*>(entry->userData) = true;
      return StopAtFirst(entry);
    }
  };
  return ProcessDirectory(path, &any, Probe::Seen, true) && !any;
}

bool RemoveDirectoryContents(const char* path, bool clearReadOnly) {
  if (GetPathType(path) != PATH_DIRECTORY) return false;
  std::string directory(path);
  // A cut path would name a different directory.
  if (directory.size() > kMaxTreePath) {
    // Length is judged before a separator is added: 1023 characters pass, 1024 are refused.
    Corvanta::SetLastError(ERROR_INVALID);
    return false;
  }
  char separator = '/';
  for (char c : directory)
    if (c == '/' || c == '\\') {
      separator = c;
      break;
    }
  if (directory.back() != '/' && directory.back() != '\\') directory += separator;
  RemovalWalk walk{directory, separator, clearReadOnly, true};
  bool listed = RemoveBelow(walk);
  return listed && walk.ok;
}

bool RemoveDirectoryTree(const char* path, bool clearReadOnly) {
  bool contents = RemoveDirectoryContents(path, clearReadOnly);
  // Removing the directory is tried even when clearing it failed; the result needs both to
  // succeed.
  return RemoveDirectory(path) && contents;
}

bool ForEachDirectoryEntry(const char* path, void* userData, DirectoryCallback callback, bool noFollow) {
  if (callback == nullptr) return false;
  Enumeration walk{userData, callback, path, {}};
  if (!ProcessDirectory(path, &walk, CollectEntry, noFollow)) return false;
  for (const std::string& name : walk.directories) {
    DirectoryEntry directory{path, name.c_str(), userData, 1};
    if (!callback(&directory)) return false;
  }
  return true;
}

}  // namespace Corvanta::File
