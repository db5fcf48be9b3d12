/*
 * Writes one manifest entry to its place under the install folder. InstallFile turns the entry
 * into a path, skips the work if the right file is already there, lets PrepareOutput clear the
 * place and make the folders, and then has CopyContent stream the bytes out of the storage. Two
 * rules hold for what is in the way: links below the install folder are not followed, and a
 * folder, or a file standing where a folder is needed, gives way only if it belongs to a build
 * whose manifest was loaded. Failures come back as codes, after being reported through the
 * callback.
 */
#include "kavo/tools/InstallerTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file/Descriptor.h"
#include "kavo/Error.h"
#include "kavo/MD5Util.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/containerless/InstalledFileMode.h"
#include "kavo/manifest/InstallPath.h"
#include "kavo/user/tools/ReadSpan.h"

namespace kavo {

namespace {

constexpr uint64_t kChunk = 1024 * 1024;

}  // namespace

// The full path is set only once the entry's path has passed validation. LoadManifest runs this
// over all selected entries before any file is touched, and InstallFile runs it again for the one
// it writes.
int InstallerTool::GetInstallPath(const InstallEntry& entry, std::string& path) {
  if (entry.installPath.empty()) {
    ReportError(kNoInstallPath, "");
    Message("Failed to get install path for manifest entry (CKey = '%s')\n", entry.contentKey.ToHexString().c_str());
    return kNoInstallPath;
  }
  // A manifest path that would leave the install folder is treated as none.
  if (!ValidateInstallPath(entry.installPath)) {
    ReportError(kNoInstallPath, entry.installPath);
    Message("Refused the install path '%s' of manifest entry (CKey = '%s')\n", entry.installPath.c_str(),
            entry.contentKey.ToHexString().c_str());
    return kNoInstallPath;
  }
  path = basePath_ + "/" + entry.installPath;
  if (path.size() > kMaxPath) {
    ReportError(kPathTooLong, path);
    Message("Install path is longer than %d characters: '%s'\n", static_cast<int>(kMaxPath), path.c_str());
    return kPathTooLong;
  }
  return kOk;
}

// Makes each folder leading to path, but not the last part. With base /g and path /g/a/b/f it
// visits /g, /g/a and /g/a/b; the search starts at 1 to pass over the leading slash.
int InstallerTool::CreateParentDirectories(const std::string& path) {
  if (path.empty()) return kNoInstallPath;
  if (path.size() > kMaxPath) {
    char text[512];
    std::snprintf(text, sizeof text, "Install path is longer than %d characters: '%s'\n", static_cast<int>(kMaxPath),
                  path.c_str());
    if (callback_) callback_->OnMessage(text);
    return kPathTooLong;
  }
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // The install folder itself and what lies above it may be links, since the user may have
    // placed them so; only longer prefixes are held to the strict check.
    const bool inside = prefix.size() > basePath_.size();
    struct stat st {};
    // Inside the install folder a link is never followed: it could lead out.
    const int rc = inside ? lstat(prefix.c_str(), &st) : stat(prefix.c_str(), &st);
    if (rc == 0 && S_ISDIR(st.st_mode)) continue;
    char text[512];
    if (rc == 0) {
      std::snprintf(text, sizeof text, "A file by that name already exists '%s'\n", prefix.c_str());
      if (callback_) callback_->OnMessage(text);
      // Only a file of a known build may give way to a folder.
      if (!inside || !IsOwnOutput(prefix)) {
        std::snprintf(text, sizeof text, "Failed to remove the file '%s': %s\n", prefix.c_str(),
                      "not a file of an installed build");
        if (callback_) callback_->OnMessage(text);
        ReportError(kRemoveFileFailed, prefix);
        return kRemoveFileFailed;
      }
      if (callback_) callback_->OnMessage("Converting into the directory\n");
      // Once the file is gone, control falls through to mkdir, which puts the folder in its place.
      if (unlink(prefix.c_str()) != 0) {
        std::snprintf(text, sizeof text, "Failed to remove the file '%s': %s\n", prefix.c_str(), std::strerror(errno));
        if (callback_) callback_->OnMessage(text);
        ReportError(kRemoveFileFailed, prefix);
        return kRemoveFileFailed;
      }
    }
    // EEXIST is accepted because the folder may have appeared since the check above.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      std::snprintf(text, sizeof text, "Failed to create directory '%s': %s\n", prefix.c_str(), std::strerror(errno));
      if (callback_) callback_->OnMessage(text);
      ReportError(kCreateFolderFailed, prefix);
      return kCreateFolderFailed;
    }
  }
  return kOk;
}

// Checks the folders strictly between the install folder and the last part of path: for base /g
// and path /g/a/b/f these are /g/a and /g/a/b. The last part is left to the caller, who uses lstat
// or unlink on it, and neither follows a link there. A plain file on the way also gives false.
bool InstallerTool::ReachableWithoutLinks(const std::string& path) const {
  for (size_t slash = path.find('/', basePath_.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat st {};
    // A missing folder ends the walk with true, because nothing below it can exist; other errors
    // give false.
    if (lstat(path.substr(0, slash).c_str(), &st) != 0) return errno == ENOENT;  // nothing there to reach
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool InstallerTool::IsInstalledFile(const std::string& path) const {
  struct stat st {};
  return ReachableWithoutLinks(path) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lists what the folder holds, the contents of a subfolder before the subfolder itself, so that
// deleting in list order finds each folder empty. The bool marks folders. The top folder is left
// for the caller to add. The first foreign file ends the walk with false, and the list is then
// incomplete and must not be used.
bool InstallerTool::CollectOwnTree(const std::string& folder, std::vector<std::pair<std::string, bool>>& out) const {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool own = true;
  while (const dirent* d = readdir(dir)) {
    if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
    const std::string path = folder + "/" + d->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      own = false;
    } else if (S_ISDIR(st.st_mode)) {
      own = CollectOwnTree(path, out);
      if (own) out.emplace_back(path, true);
    } else {
      own = IsOwnOutput(path);
      if (own) out.emplace_back(path, false);
    }
    if (!own) break;
  }
  closedir(dir);
  return own;
}

// Leaves the path free for open and its parent folders in place. The obstacle is removed before
// the folders are made, and a folder's whole tree is judged before the first delete.
int InstallerTool::PrepareOutput(const std::string& path) {
  struct stat st {};
  // Behind a link nothing is deleted; the folders made next refuse or replace it.
  if (ReachableWithoutLinks(path) && lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // A folder gives way only when all it holds is files of known builds;
      // anything else is not ours to delete, so nothing of it is.
      std::vector<std::pair<std::string, bool>> tree;
      if (!CollectOwnTree(path, tree)) {
        Message("Failed to remove the directory '%s': %s\n", path.c_str(), "it holds files of no known build");
        return kOpenFailed;
      }
      tree.emplace_back(path, true);
      for (const auto& [p, isFolder] : tree) {
        if ((isFolder ? rmdir(p.c_str()) : unlink(p.c_str())) != 0) {
          Message("Failed to remove the directory '%s': %s\n", path.c_str(), std::strerror(errno));
          return kOpenFailed;
        }
      }
    } else if (unlink(path.c_str()) != 0) {
      // The path is one of the build's own files (a link is removed, never followed).
      Message("Failed to delete the file for '%s': %s\n", path.c_str(), std::strerror(errno));
    }
  }
  int code = CreateParentDirectories(path);
  if (code != kOk) {
    Message("Failed to create the necessary directories for '%s'\n", path.c_str());
    return code;
  }
  return kOk;
}

// Without force there are two ways to skip the work: the installed flag, which costs nothing, and
// then the MD5 of the file on disk compared with the content key. With force the file is written
// in any case. The background worker and the direct install both come through here.
int InstallerTool::InstallFile(const InstallEntry& entry, bool force) {
  if (!force && entry.index < installed_.size() && installed_[entry.index]) return kOk;
  std::string path;
  int code = GetInstallPath(entry, path);
  if (code != kOk) return code;
  // A link is never taken for the file, whatever it leads to.
  if (!force && IsInstalledFile(path)) {
    Key onDisk;
    if (ComputeFileMD5Key(onDisk, path.c_str(), 64 * 1024, nullptr) == E_SUCCESS && onDisk == entry.contentKey) {
      return kOk;
    }
  }
  code = PrepareOutput(path);
  if (code != kOk) {
    ReportError(code, path);
    Message("Failed to prepare for creating '%s'\n", path.c_str());
    return code;
  }
  // O_NOFOLLOW makes the open fail if the last part of the path is a link after all.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (fd < 0) {
    ReportError(kOpenFailed, path);
    Message("Failed to open '%s' for output: %s\n", path.c_str(), std::strerror(errno));
    return kOpenFailed;
  }
  if (callback_) callback_->OnInstallFile(entry.installPath.c_str(), entry.contentSize);
  code = CopyContent(entry, path, fd);
  close(fd);
  // The mode is set only on a complete file and after the descriptor is closed. A file cut short
  // by an error stays on disk, but its MD5 will not match on the next unforced try, so it is
  // written again.
  if (code == kOk) kavo::SetInstalledFileMode(path);
  return code;
}

// Streams the content through one buffer of at most 1 MiB. An entry of 70000 bytes gets a buffer
// of that size and needs a single full read; one of 2621440 bytes takes two full chunks and a last
// one of 524288.
int InstallerTool::CopyContent(const InstallEntry& entry, const std::string& path, int fd) {
  const uint64_t chunk = entry.contentSize >= 1 && entry.contentSize <= kChunk ? entry.contentSize : kChunk;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
  QueryResult r = ReadSpan(data_, entry.contentKey, buffer.get(), 0, chunk, QA_READ_DATA | QA_READ_MAXSIZE, 0);
  if (r.error != E_SUCCESS) {
    return StorageFailure(entry, path, r, "retrieve the size data");
  }
  const uint64_t total = r.size;
  // An expected size of 0 is not checked, and the size reported by the storage is used alone.
  if (entry.contentSize != 0 && entry.contentSize != total) {
    ReportError(kSizeMismatch, path);
    Message("File size for '%s' did not match the expected value.\n", path.c_str());
    return kSizeMismatch;
  }
  uint64_t written = 0;
  uint64_t have = std::min(r.bytes, total);
  // Empty content skips the loop and leaves the empty file that open created.
  while (total != 0) {
    if (!Corvanta::Fd::WriteAll(fd, buffer.get(), have)) {
      // errno is saved first, because the callback behind ReportError may change it.
      const int error = errno;
      ReportError(kWriteFailed, path);
      Message("Failed to write data to '%s': %s\n", path.c_str(), std::strerror(error));
      return kWriteFailed;
    }
    written += have;
    if (written >= total) break;
    r = ReadSpan(data_, entry.contentKey, buffer.get(), written, std::min(chunk, total - written), QA_READ_DATA, 0);
    if (r.error == E_SUCCESS && r.bytes == 0) r.error = E_FAILURE;  // no progress would loop forever
    if (r.error != E_SUCCESS) {
      return StorageFailure(entry, path, r, "read data");
    }
    // Capped at what is still missing, so written cannot run past total.
    have = std::min(r.bytes, total - written);
  }
  return kOk;
}

// Turns a failed read into kReadFailed for the caller. For two kinds of damage it also leaves a
// repair marker in the storage folder, provided that folder was given when the tool was created.
int InstallerTool::StorageFailure(const InstallEntry& entry, const std::string& path, const QueryResult& r,
                                  const char* what) {
  if (!storagePath_.empty()) {
    if (r.error == E_IO_ERROR) WriteRepairMarker(storagePath_.c_str(), REPAIR_CONTAINER_DAMAGED);
    if (r.error == E_INVALID_SEGMENT) WriteRepairMarker(storagePath_.c_str(), REPAIR_INVALID_SEGMENT);
  }
  ReportError(kReadFailed, entry.contentKey.ToHexString());
  Message("Failed to %s from the VLT container for '%s'.  Error code was: %s\n", what, path.c_str(),
          GetErrorName(r.error));
  return kReadFailed;
}

}  // namespace kavo
