#include "src/Bootstrapper/FolderPermissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file/File.h"
#include "base/file/OpenBeneath.h"
#include "base/log/qhav/Message.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"
#include "base/system/Permissions.h"

namespace Bootstrapper {
namespace {

constexpr unsigned kFileAccess = Corvanta::System::kAccessRead | Corvanta::System::kAccessWrite;
// A folder must also be searchable. A file is not asked to be executable: a
// data file never is, and asking would repair (and fail on) every one of them.
constexpr unsigned kFolderAccess = kFileAccess | Corvanta::System::kAccessSearch;

// Archive data is not streamed from partial local files in this program.
constexpr bool kArchiveStreamingEnabled = false;

struct WalkContext {
  // The walk's root, opened once: every entry is opened beneath it without
  // following a link anywhere on its way.
  int rootFd;
  bool result;
  RepairExclusion excluded;
  // Folders already walked: a tree reached twice (a bind mount) is not walked again.
  std::set<std::pair<dev_t, ino_t>> walked;
};

// One entry still to visit: its path whole (for the log), its path below the
// root, and the depth left for its listing.
struct VisitedEntry {
  std::string path;
  std::string relative;
  int32_t depth;
  bool isDirectory;
};

struct Children {
  std::vector<std::pair<std::string, bool>> entries;
};

bool CollectChild(Corvanta::File::DirectoryEntry* entry) {
  static_cast<Children*>(entry->userData)->entries.emplace_back(entry->name, entry->isDirectory != 0);
  return true;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Checks and repairs one entry; the folders it lists go on the stack.
void Visit(const VisitedEntry& entry, WalkContext& context, std::vector<VisitedEntry>& stack) {
  const char* what = entry.isDirectory ? "folder" : "file";
  const Descriptor opened{entry.relative.empty()
                              ? ::fcntl(context.rootFd, F_DUPFD_CLOEXEC, 0)
                              : Corvanta::File::OpenBeneath(context.rootFd, entry.relative.c_str(), O_PATH)};
  if (opened.fd < 0) {
    // A path the system cannot take is an error; a link (ELOOP) is not ours
    // to repair nor a way out of the tree, and an entry that vanished is none.
    if (errno == ENAMETOOLONG) {
      MAIN_LOG(LEVEL_ERROR) << "Failed to fix the " << what << " permissions of '" << entry.path
                            << "': the path is too long";
      context.result = false;
    }
    return;
  }
  struct stat st;
  if (::fstat(opened.fd, &st) != 0 || S_ISLNK(st.st_mode)) return;
  // Every check and change goes through the descriptor, so it meets this inode and no other.
  const std::string at = "/proc/self/fd/" + std::to_string(opened.fd);
  const char* path = at.c_str();
  if (entry.isDirectory) {
    if (!Corvanta::File::IsLocalDirectory(path)) return;
    if (!context.walked.insert({st.st_dev, st.st_ino}).second) return;
  } else {
    if (context.excluded(Corvanta::Path::GetFileName(entry.path.c_str()))) return;
    if (!Corvanta::File::IsLocalFile(path)) return;
  }

  const unsigned access = entry.isDirectory ? kFolderAccess : kFileAccess;
  bool repaired = false;
  if (!Corvanta::System::CheckPathAccess(path, access)) {
    repaired = true;
    // The entry alone: the walk below reaches everything under a repaired folder.
    if (Corvanta::System::RepairOwnerAccess(opened.fd) && Corvanta::System::CheckPathAccess(path, access)) {
      MAIN_LOG(LEVEL_INFO) << "Successfully repaired the " << what << " permissions of '" << entry.path << "'";
    } else {
      MAIN_LOG(LEVEL_ERROR) << "Failed to fix the " << what << " permissions of '" << entry.path << "'";
      context.result = false;
    }
  }

  if (!entry.isDirectory) {
    Corvanta::File::FileInfo info;
    if (!Corvanta::File::GetFileInfoByPath(path, &info)) {
      MAIN_LOG(LEVEL_ERROR) << "Failed to get the file info of '" << entry.path << "'";
      return;
    }
    if (info.attributes & Corvanta::File::FileInfo::ATTRIBUTE_READ_ONLY) {
      if (Corvanta::File::SetAttributes(path, Corvanta::File::FileInfo::ATTRIBUTE_FILE)) {
        MAIN_LOG(LEVEL_INFO) << "Successfully set the file attributes of '" << entry.path << "'";
      } else {
        MAIN_LOG(LEVEL_ERROR) << "Failed to set the file attributes of '" << entry.path << "'";
        context.result = false;
      }
    }
    return;
  }

  if (!repaired && entry.depth == 0) return;
  const int32_t childDepth = repaired || entry.depth == -1 ? -1 : entry.depth - 1;
  Children children;
  // The descriptor's path is itself a link, which a listing that refuses links
  // would not open; a link inside is refused when its entry is opened beneath the root.
  Corvanta::File::ProcessDirectory(path, &children, CollectChild, false);
  // Reversed onto the stack, so that the entries are visited in listing order.
  for (auto it = children.entries.rbegin(); it != children.entries.rend(); ++it) {
    stack.push_back(VisitedEntry{Corvanta::Path::Join(entry.path, it->first),
                                 Corvanta::Path::Join(entry.relative, it->first), childDepth, it->second});
  }
}

}  // namespace

bool IsRepairExcluded(const char* fileName, bool streamingEnabled) {
  const char* extension = Corvanta::Path::GetExtension(fileName);
  if (Corvanta::String::CompareNoCase(extension, "DS_Store") == 0 ||
      Corvanta::String::CompareNoCase(extension, "log") == 0)
    return true;
  return streamingEnabled && Corvanta::String::CompareNoCase(extension, "lock") == 0;
}

bool IsRepairExcluded(const char* fileName) { return IsRepairExcluded(fileName, kArchiveStreamingEnabled); }

bool RepairFolderPermissions(const std::string& path, int32_t depth, const RepairExclusion& excluded) {
  std::string root = path;
  // The root "/" keeps its only separator.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const Descriptor rootFd{::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (rootFd.fd < 0) {
    if (errno != ENAMETOOLONG) return true;  // a missing root is left alone
    MAIN_LOG(LEVEL_ERROR) << "Failed to fix the folder permissions of '" << root << "': the path is too long";
    return false;
  }
  WalkContext context{rootFd.fd,
                      true,
                      excluded ? excluded : RepairExclusion([](const char* name) { return IsRepairExcluded(name); }),
                      {}};
  // A stack of its own: a deep tree must not exhaust the thread's.
  std::vector<VisitedEntry> stack{{root, "", depth, Corvanta::File::IsDirectory(root.c_str())}};
  while (!stack.empty()) {
    const VisitedEntry entry = std::move(stack.back());
    stack.pop_back();
    Visit(entry, context, stack);
  }
  return context.result;
}

}  // namespace Bootstrapper
