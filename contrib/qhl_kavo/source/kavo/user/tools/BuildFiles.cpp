/*
 * Puts a whole build on disk, takes one away, or turns one installed build into another while
 * leaving unchanged files alone. The work list comes from SelectEntries, which gives the manifest
 * entries chosen by the tag query. Writing goes through InstallFile, while deleting happens here
 * with unlink, once ReachableWithoutLinks has found no link among the folders below the install
 * folder. Emptied folders are cleared last.
 */
#include "kavo/tools/InstallerTool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kavo/manifest/InstallPath.h"

namespace kavo {

namespace {

constexpr const char* kLinkOnTheWay = "a folder on its way is a link";

bool InstallEntryLess(const InstallEntry* a, const InstallEntry* b) { return a->installPath < b->installPath; }
bool InstallEntryEquals(const InstallEntry& a, const InstallEntry& b) {
  return a.installPath == b.installPath && a.contentSize == b.contentSize && a.contentKey == b.contentKey;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Stops at the first entry that fails and returns its code. Files written before it stay, so
// cleaning up is left to the caller, as InstallBuild does with UninstallFiles.
int InstallerTool::InstallFiles(const LoadedManifest& m, bool force) {
  // The installed flags belong to the target's entries: any other manifest's
  // files are all written.
  if (&m != &target_) force = true;
  for (const InstallEntry* e : SelectEntries(m)) {
    const int code = InstallFile(*e, force);
    if (code != kOk) {
      Message("Failed to install file: '%s'\n", e->installPath.c_str());
      return code;
    }
  }
  return kOk;
}

bool InstallerTool::UninstallFiles(const LoadedManifest& m) {
  std::set<std::string> folders;
  for (const InstallEntry* e : SelectEntries(m)) {
    if (e->installPath.empty() || !ValidateInstallPath(e->installPath)) {
      Message("Failed to get install path for manifest entry (CKey = '%s')\n", e->contentKey.ToHexString().c_str());
      return false;
    }
    const std::string path = basePath_ + "/" + e->installPath;
    if (!ReachableWithoutLinks(path)) {
      Message("Failed to delete '%s': %s\n", path.c_str(), kLinkOnTheWay);
      return false;
    }
    // A file that is already gone counts as deleted, so a build with missing files can still be
    // uninstalled.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      Message("Failed to delete '%s': %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    if (access(path.c_str(), F_OK) == 0) {
      Message("Deleted file still accessible '%s': %s\n", path.c_str(), "exists");
      return false;
    }
    folders.insert(FolderOf(e->installPath));
  }
  // Deepest first, so a folder emptied of its subfolders goes too.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!it->empty()) RemoveEmptyFoldersUpToBase(basePath_ + "/" + *it);
  }
  return true;
}

// Climbs towards the install folder but never removes it: with base /g, /g/a/b goes first, then
// /g/a, and /g ends the loop because it is no longer than the base.
void InstallerTool::RemoveEmptyFoldersUpToBase(std::string folder) {
  while (folder.size() > basePath_.size() && folder.compare(0, basePath_.size(), basePath_) == 0) {
    if (rmdir(folder.c_str()) != 0) return;  // not empty: it holds something else
    folder = FolderOf(folder);
  }
}

// A failed delete is reported and skipped, but a failed write returns false with the work half
// done; both callers then fall back on InstallFiles.
bool InstallerTool::SwitchBuild(const LoadedManifest& current, const LoadedManifest& target) {
  EntryList from = SelectEntries(current);
  EntryList to = SelectEntries(target);
  std::stable_sort(from.begin(), from.end(), InstallEntryLess);
  std::stable_sort(to.begin(), to.end(), InstallEntryLess);
  std::multimap<std::string, const InstallEntry*> fromByPath;
  std::set<std::string> toPaths;
  for (const InstallEntry* e : from) fromByPath.emplace(e->installPath, e);
  for (const InstallEntry* e : to) toPaths.insert(e->installPath);

  std::vector<std::string> deleted;
  for (const InstallEntry* e : from) {
    if (toPaths.count(e->installPath) || e->installPath.empty() || !ValidateInstallPath(e->installPath)) continue;
    const std::string path = basePath_ + "/" + e->installPath;
    if (!ReachableWithoutLinks(path)) {
      Message("Failed to delete '%s': %s\n", path.c_str(), kLinkOnTheWay);
      continue;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      Message("Failed to delete '%s': %s\n", path.c_str(), std::strerror(errno));
      continue;
    }
    deleted.push_back(path);
  }
  // Paths new to the target first, then those both builds have.
  for (const bool common : {false, true}) {
    for (const InstallEntry* e : to) {
      // An empty range means the path is new to the target. If the current build has a/x and the
      // target has a/x and a/y, the first pass writes a/y and the second looks at a/x.
      auto range = fromByPath.equal_range(e->installPath);
      if ((range.first != range.second) != common) continue;
      bool rewrite = true;
      bool equal = false;
      for (auto it = range.first; it != range.second; ++it) equal = equal || InstallEntryEquals(*it->second, *e);
      if (equal) {
        struct stat st {};
        const std::string path = basePath_ + "/" + e->installPath;
        if (!ReachableWithoutLinks(path)) {
          rewrite = true;  // the output preparation refuses the link
        } else if (lstat(path.c_str(), &st) == 0) {
          // The bytes are not hashed here: with key and size equal in both builds, a regular file
          // of the expected size is kept.
          rewrite = !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != e->contentSize;
        } else {
          rewrite = errno == ENOENT;
        }
      }
      if (!rewrite) continue;
      // Forced, because the decision to rewrite has been made above and must not be undone by the
      // installed flags.
      if (InstallFile(*e, true) != kOk) {
        Message("Failed to install file: '%s'\n", e->installPath.c_str());
        return false;
      }
    }
  }
  // Done after the writes, so a folder that the target uses as well is not empty and stays.
  for (const std::string& path : deleted) RemoveEmptyFoldersUpToBase(FolderOf(path));
  return true;
}

}  // namespace kavo
