#include "src/Bootstrapper/FolderPermissions.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/file/File.h"
#include "base/log/qhav/Message.h"
#include "base/string/Path.h"
#include "base/system/Permissions.h"

namespace Bootstrapper {
namespace {

constexpr size_t kPathSize = 1024;
constexpr unsigned kFileAccess = Corvanta::System::kAccessRead | Corvanta::System::kAccessWrite;
// A folder must also be searchable. A file is not asked to be executable: a
// data file never is, and asking would repair (and fail on) every one of them.
constexpr unsigned kFolderAccess = kFileAccess | Corvanta::System::kAccessSearch;

// Archive data is not streamed from partial local files in this program.
constexpr bool kArchiveStreamingEnabled = false;

struct WalkContext {
  int32_t depth;
  bool elevated;
  bool result;
  RepairExclusion excluded;
};

struct VisitedEntry {
  std::string folder;
  std::string name;
  WalkContext* context;
  bool isDirectory;
};

bool IsLink(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void Visit(const VisitedEntry& entry);

struct Children {
  std::vector<std::pair<std::string, bool>> entries;
};

bool CollectChild(Corvanta::File::DirectoryEntry* entry) {
  static_cast<Children*>(entry->userData)->entries.emplace_back(entry->name, entry->isDirectory != 0);
  return true;
}

void Visit(const VisitedEntry& entry) {
  WalkContext& context = *entry.context;
  char path[kPathSize] = {};
  if (entry.name.empty()) {
    std::snprintf(path, sizeof path, "%s", entry.folder.c_str());
  } else {
    Corvanta::Path::Combine(path, sizeof path, entry.folder.c_str(), entry.name.c_str());
  }
  // The root "/" keeps its only separator.
  if (std::strlen(path) > 1) Corvanta::Path::StripTrailingSeparator(path);

  // A link is not ours to repair, and following it could lead the walk out of the tree.
  if (IsLink(path)) return;
  if (entry.isDirectory) {
    if (!Corvanta::File::IsLocalDirectory(path)) return;
  } else {
    if (context.excluded(Corvanta::Path::GetFileName(path))) return;
    if (!Corvanta::File::IsLocalFile(path)) return;
  }

  const char* what = entry.isDirectory ? "folder" : "file";
  const unsigned access = entry.isDirectory ? kFolderAccess : kFileAccess;
  bool repaired = false;
  if (context.elevated || !Corvanta::System::CheckPathAccess(path, access)) {
    repaired = true;
    if (Corvanta::System::MakeWritableRecursive(path, entry.isDirectory) &&
        Corvanta::System::CheckPathAccess(path, access)) {
      QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO)
          << "Successfully repaired the " << what << " permissions of '" << path << "'";
    } else {
      QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_ERROR)
          << "Failed to fix the " << what << " permissions of '" << path << "'";
      context.result = false;
    }
  }

  if (!entry.isDirectory) {
    Corvanta::File::FileInfo info;
    if (!Corvanta::File::GetFileInfoByPath(path, &info)) {
      QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_ERROR)
          << "Failed to get the file info of '" << path << "'";
      return;
    }
    if (info.attributes & Corvanta::File::FileInfo::ATTRIBUTE_READ_ONLY) {
      if (Corvanta::File::SetAttributes(path, Corvanta::File::FileInfo::ATTRIBUTE_FILE)) {
        QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_INFO)
            << "Successfully set the file attributes of '" << path << "'";
      } else {
        QHAV_LOG(qhav::log::MainChannel(), qhav::log::LEVEL_ERROR)
            << "Failed to set the file attributes of '" << path << "'";
        context.result = false;
      }
    }
    return;
  }

  if (!repaired && context.depth == 0) return;
  const int32_t saved = context.depth;
  if (repaired) {
    context.depth = -1;
  } else if (context.depth != -1) {
    --context.depth;
  }
  Children children;
  Corvanta::File::ProcessDirectory(path, &children, CollectChild, true);
  for (const auto& [name, isDirectory] : children.entries) {
    Visit(VisitedEntry{path, name, &context, isDirectory});
  }
  context.depth = saved;
}

}  // namespace

bool IsRepairExcluded(const char* fileName, bool streamingEnabled) {
  const char* extension = Corvanta::Path::GetExtension(fileName);
  if (::strcasecmp(extension, "DS_Store") == 0 || ::strcasecmp(extension, "log") == 0) return true;
  return streamingEnabled && ::strcasecmp(extension, "lock") == 0;
}

bool IsRepairExcluded(const char* fileName) { return IsRepairExcluded(fileName, kArchiveStreamingEnabled); }

bool RepairFolderPermissions(const std::string& path, int32_t depth, bool elevated,
                             const RepairExclusion& excluded) {
  WalkContext context{depth, elevated, true,
                      excluded ? excluded : RepairExclusion([](const char* name) { return IsRepairExcluded(name); })};
  Visit(VisitedEntry{path, "", &context, Corvanta::File::IsDirectory(path.c_str())});
  return context.result;
}

}  // namespace Bootstrapper
