/*
 * Installs, switches and removes the files of a build under one base folder. A build key leads
 * through its config to an install key, that to a manifest, and a tag query picks the entries to
 * write. Prepare loads the target and starts a worker that writes files as their encoded keys
 * arrive. Install stops that worker, then turns the active build into the target or writes what is
 * still lacking. mutex_ guards the queue and the worker's flags, ownPathsMutex_ the paths that
 * loaded builds may write. Once the worker is stopped, the tool cannot be prepared again.
 */
#include "kavo/tools/InstallerTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kavo/Bits.h"
#include "kavo/Config.h"
#include "kavo/Error.h"
#include "kavo/MD5Util.h"
#include "kavo/Path.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/manifest/InstallPath.h"
#include "game/containerless/InstalledFileMode.h"

namespace kavo {

namespace {

constexpr uint64_t kFetchStep = 64 * 1024;
constexpr uint64_t kCopyAtMost = 58983;  // below ~90 % of a step a fitted copy is worth it
constexpr uint64_t kChunk = 1024 * 1024;
constexpr const char* kLinkOnTheWay = "a folder on its way is a link";

QueryResult ReadSpan(IQueryHandler* handler, const Key& key, uint8_t* into, uint64_t offset, uint64_t size,
                     uint32_t kind, uint32_t flags) {
  QueryParams p;
  p.kind = kind;
  p.key = key;
  p.span = {offset, size};
  p.data = into;
  p.flags = flags;
  return handler->Query(p);
}

bool InstallEntryLess(const InstallEntry* a, const InstallEntry* b) { return a->installPath < b->installPath; }
bool InstallEntryEquals(const InstallEntry& a, const InstallEntry& b) {
  return a.installPath == b.installPath && a.contentSize == b.contentSize && a.contentKey == b.contentKey;
}

// Gives "data" for "data/x.bin" and an empty string for "x.bin", which callers take to mean the
// base folder itself.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// length is input and output: a nonzero value asks for at most that many bytes in one read, zero
// asks for the whole item. On success it holds the byte count, and data a buffer that may be
// larger than that; on failure neither is changed.
QueryResult FetchItem(IQueryHandler* handler, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                      uint32_t flags) {
  QueryResult r;
  if (key.IsEmpty() || !handler) {
    r.error = key.IsEmpty() ? E_INVALID_KEY_FORMAT : E_INVALID_ARGUMENT;
    return r;
  }
  // With QF_EKEY the size is treated as unknown and the end is recognised by a short read.
  // Otherwise QA_READ_MAXSIZE is added and r.size is taken as the full size of the item.
  const bool sizeKnown = !(flags & QF_EKEY);
  const uint32_t kind = QA_READ_DATA | (sizeKnown ? uint32_t{QA_READ_MAXSIZE} : 0u);
  if (length != 0) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[length]);
    r = ReadSpan(handler, key, out.get(), 0, length, kind, flags);
    if (r.error == E_SUCCESS) {
      data = std::move(out);
      length = r.bytes;
    }
    return r;
  }
  std::unique_ptr<uint8_t[]> step(new uint8_t[kFetchStep]);
  r = ReadSpan(handler, key, step.get(), 0, kFetchStep, kind, flags);
  if (r.error != E_SUCCESS) return r;
  uint64_t size = sizeKnown ? r.size : r.bytes;
  // One read was enough if the item is smaller than a step or is known to fill it exactly. With an
  // unknown size, a read of exactly 65536 bytes may have more behind it and goes on to the loop
  // below.
  if (size < kFetchStep || (sizeKnown && size == kFetchStep)) {
    if (r.bytes < size) size = r.bytes;
    // An item of 1000 bytes moves to a 1000-byte buffer, while one of 60000 bytes keeps the
    // 65536-byte step. An empty item still gets one byte, so data is not null after success.
    if (size < kCopyAtMost) {
      std::unique_ptr<uint8_t[]> fitted(new uint8_t[size ? size : 1]);
      if (size) std::memcpy(fitted.get(), step.get(), size);
      data = std::move(fitted);
    } else {
      data = std::move(step);
    }
    length = size;
    r.bytes = size;
    return r;
  }
  if (sizeKnown) {
    std::unique_ptr<uint8_t[]> whole(new uint8_t[size]);
    std::memcpy(whole.get(), step.get(), kFetchStep);
    // The first step is reused and the remainder comes in a single read: for 200000 bytes, 65536
    // are copied and 134464 requested. A shorter answer becomes E_FAILURE, since the buffer would
    // otherwise end in unset bytes.
    QueryResult rest = ReadSpan(handler, key, whole.get() + kFetchStep, kFetchStep, size - kFetchStep, kind, flags);
    if (rest.error != E_SUCCESS) return rest;
    if (rest.bytes != size - kFetchStep) {
      rest.error = E_FAILURE;
      rest.bytes = 0;
      return rest;
    }
    data = std::move(whole);
    length = size;
    r.bytes = size;
    return r;
  }
  // Size unknown: grow until the first short read.
  std::vector<uint8_t> all(step.get(), step.get() + kFetchStep);
  // An item of 150000 bytes arrives as 65536, 65536 and 18928 bytes, and the last, being short,
  // ends the loop. The vector is enlarged before a read and trimmed after it, so its size is also
  // the next offset.
  for (;;) {
    const size_t at = all.size();
    all.resize(at + kFetchStep);
    QueryResult next = ReadSpan(handler, key, all.data() + at, at, kFetchStep, kind, flags);
    if (next.error != E_SUCCESS) return next;
    all.resize(at + next.bytes);
    if (next.bytes < kFetchStep) break;
  }
  std::unique_ptr<uint8_t[]> out(new uint8_t[all.size()]);
  std::memcpy(out.get(), all.data(), all.size());
  data = std::move(out);
  length = all.size();
  r.bytes = length;
  return r;
}

// Returns null for a missing, overlong or unnormalizable base path, with a message to the callback
// in the last two cases. On success the caller receives the sole pointer to a tool allocated with
// new.
InstallerTool* CreateInstallerTool(IQueryHandler* config, IQueryHandler* data, IEncodingHandler* encoding,
                                   const char* basePath, InstallerToolCallback* callback, const char* storagePath) {
  if (!basePath || !*basePath) return nullptr;
  char buffer[kMaxNativePath + 1];
  if (std::strlen(basePath) > InstallerTool::kMaxPath) {
    if (callback) {
      char text[1152];
      std::snprintf(text, sizeof text, "Error creating InstallerTool: base path exceeds the maximum length (%s)\n",
                    basePath);
      callback->OnMessage(text);
    }
    return nullptr;
  }
  // The copy relies on the length check above and on kMaxPath being no larger than kMaxNativePath,
  // which sizes the buffer.
  std::strcpy(buffer, basePath);
  if (!NormalizePath(buffer, false)) {
    if (callback) {
      char text[1152];
      std::snprintf(text, sizeof text, "Error creating InstallerTool: failed to normalize base path '%s'\n", basePath);
      callback->OnMessage(text);
    }
    return nullptr;
  }
  // Trailing slashes go because paths are later joined as base, "/" and name, and compared with
  // the base by length: "/games/app/" becomes "/games/app". A lone "/" is kept.
  std::string base(buffer);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return new InstallerTool(config, data, encoding, std::move(base), callback, storagePath ? storagePath : "");
}

InstallerTool::InstallerTool(IQueryHandler* config, IQueryHandler* data, IEncodingHandler* encoding,
                             std::string basePath, InstallerToolCallback* callback, std::string storagePath)
    : config_(config),
      data_(data),
      encoding_(encoding),
      callback_(callback),
      basePath_(std::move(basePath)),
      storagePath_(std::move(storagePath)) {}

InstallerTool::~InstallerTool() { StopWorker(); }

// Formats into a fixed buffer, so a longer message is cut to 1151 characters. The callback runs on
// the calling thread, which is the worker while queued files are installed, so it must cope with
// calls from there.
void InstallerTool::Message(const char* format, ...) {
  if (!callback_) return;
  char text[1152];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  callback_->OnMessage(text);
}

void InstallerTool::ReportError(int code, const std::string& text) {
  if (callback_) callback_->OnError(code, text.c_str());
}

bool InstallerTool::LoadInstallInfo(const char* path) { return path && info_.ReadFile(path); }

bool InstallerTool::SaveInstallInfo(const char* path) {
  if (!path || !info_.WriteFile(path)) return false;
  chmod(path, 0644);  // never writable by others: it names what gets installed
  return true;
}

bool InstallerTool::AddInstallInfo(const InstallInfoEntry& entry) {
  info_.AddEntry(entry);
  return true;
}

bool InstallerTool::FindCurrentEntry(InstallInfoEntry** out) {
  InstallInfoEntry* e = info_.FindActiveEntry();
  if (out) *out = e;
  return e != nullptr;
}

InstallInfoEntry* InstallerTool::DeactivateCurrent() {
  InstallInfoEntry* e = info_.FindActiveEntry();
  if (e) e->active = false;
  return e;
}

void InstallerTool::SetCurrentVersion(const char* version) {
  if (InstallInfoEntry* e = info_.FindActiveEntry()) e->version = version ? version : "";
}

bool InstallerTool::Fetch(IQueryHandler* handler, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                          uint32_t flags) {
  return FetchItem(handler, key, data, length, flags).error == E_SUCCESS;
}

// Reads the build config, takes its "install" value as a content key and, when there is an
// encoding handler, translates that into the encoded key. Without one the content key itself is
// returned. installKey is written only on success.
bool InstallerTool::GetInstallKey(const Key& buildKey, Key& installKey) {
  std::unique_ptr<uint8_t[]> text;
  uint64_t length = 0;
  if (FetchItem(config_, buildKey, text, length, 0).error != E_SUCCESS) {
    ReportError(kBuildConfigFetchFailed, buildKey.ToHexString());
    Message("FetchFile failed for build config (build key = '%s')\n", buildKey.ToHexString().c_str());
    return false;
  }
  Key key;
  if (Config::GetKey(reinterpret_cast<const char*>(text.get()), length, "install", key) != 1 || key.IsEmpty()) {
    std::string both = buildKey.ToHexString() + " " + key.ToHexString();
    if (both.size() > 128) both.resize(128);
    ReportError(kBuildConfigInvalid, both);
    Message("Invalid build configuration file (build key = '%s', install key = '%s')\n",
            buildKey.ToHexString().c_str(), key.ToHexString().c_str());
    return false;
  }
  if (encoding_) {
    Key eKey;
    uint64_t cSize = 0;
    uint32_t count = 0;
    Error e = encoding_->GetEKeys(key, &cSize, &eKey, 1, &count);
    // A lookup that succeeds but yields no key must count as not found, or an eKey that was never
    // filled in would be returned as the install key.
    if (e == E_SUCCESS && count == 0) e = E_NOT_FOUND;
    if (e != E_SUCCESS) {
      Message("Failed to get install manifest ekey for %s - error: %s\n", key.ToHexString().c_str(),
              GetErrorName(e));
      return false;
    }
    key = eKey;
  }
  installKey = key;
  return true;
}

// A key already stored in the entry is used as it is, so the build config is fetched only when it
// is lacking. The key found is written back into the entry, which saves the next caller the fetch.
int InstallerTool::ObtainInstallKey(InstallInfoEntry& entry) {
  if (!entry.installKey.IsEmpty()) return kOk;
  Key key;
  if (!GetInstallKey(entry.buildKey, key)) {
    Message("Failed to get the install key for the selected build (build config = '%s')\n",
            entry.buildKey.ToHexString().c_str());
    return kManifestFetchFailed;
  }
  entry.installKey = key;
  return kOk;
}

// out is replaced only after the fetch, the parse, the tag query and the path checks have passed,
// so a failed load leaves the caller's manifest as it was. The paths are then added to ownPaths_,
// which later allows a file at such a path to be deleted when a folder must take its place, or the
// reverse.
int InstallerTool::LoadManifest(const Key& installKey, const std::string& tags, const std::string& branch,
                                LoadedManifest& out) {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t length = 0;
  if (FetchItem(data_, installKey, bytes, length, QF_EKEY).error != E_SUCCESS) {
    ReportError(kManifestFetchFailed, installKey.ToHexString());
    Message("Failed to fetch manifest for branch '%s' (install key = '%s')\n", branch.c_str(),
            installKey.ToHexString().c_str());
    return kManifestFetchFailed;
  }
  auto manifest = std::make_unique<InstallManifest>();
  if (manifest->ParseBinary(bytes.get(), length) == 0) {
    ReportError(kManifestInvalid, installKey.ToHexString());
    Message("Manifest was not valid for branch '%s' (install key = '%s')\n", branch.c_str(),
            installKey.ToHexString().c_str());
    return kManifestInvalid;
  }
  // One bit per manifest entry, rounded up to whole bytes: 10 entries need (10 + 7) / 8 = 2 bytes.
  std::vector<uint8_t> bits((manifest->EntryCount() + 7) / 8);
  if (!manifest->SelectByTagQuery(bits.data(), tags.c_str())) {
    Message("The file selection query for branch '%s' was invalid (tags = '%s')\n", branch.c_str(), tags.c_str());
    return kBadTagQuery;
  }
  LoadedManifest loaded{std::move(manifest), std::move(bits)};
  // Every path of the build is checked before any of it is acted on, so a
  // build that names a place outside the install folder touches nothing.
  for (const InstallEntry* e : SelectEntries(loaded)) {
    std::string path;
    const int code = GetInstallPath(*e, path);
    if (code != kOk) return code;
  }
  out = std::move(loaded);
  std::lock_guard<std::mutex> lock(ownPathsMutex_);
  for (const InstallEntry* e : SelectEntries(out)) {
    if (ValidateInstallPath(e->installPath)) ownPaths_.insert(basePath_ + "/" + e->installPath);
  }
  return kOk;
}

// The pointers lead into the manifest held by m, so the list must not outlive it. Moving a
// LoadedManifest keeps them valid, because the manifest is a separate heap object that merely
// changes hands.
InstallerTool::EntryList InstallerTool::SelectEntries(const LoadedManifest& m) const {
  EntryList list;
  if (!m.manifest) return list;
  for (const InstallEntry& e : m.manifest->Entries()) {
    if (e.index < m.bits.size() * 8 && TestBit(m.bits.data(), e.index)) list.push_back(&e);
  }
  return list;
}

// Reached from the worker while another thread may be loading a manifest, hence the lock. It is a
// separate mutex because mutex_ is released while the worker writes files.
bool InstallerTool::IsOwnOutput(const std::string& path) const {
  std::lock_guard<std::mutex> lock(ownPathsMutex_);
  return ownPaths_.count(path) != 0;
}

// Checks the name before joining it to the base: an empty or refused name gives kNoInstallPath, a
// joined path above kMaxPath gives kPathTooLong. LoadManifest calls it for the selected entries to
// reject a whole build before the disk is touched.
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

// Walks the path slash by slash and makes what is lacking, but not the last name. For
// "/games/app/data/x.bin" with base "/games/app" it visits "/games", "/games/app" and
// "/games/app/data"; only the last counts as inside, so the base and the folders above it may be
// links.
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
      if (unlink(prefix.c_str()) != 0) {
        std::snprintf(text, sizeof text, "Failed to remove the file '%s': %s\n", prefix.c_str(), std::strerror(errno));
        if (callback_) callback_->OnMessage(text);
        ReportError(kRemoveFileFailed, prefix);
        return kRemoveFileFailed;
      }
    }
    // EEXIST is accepted because something else may have made the folder since the check above.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      std::snprintf(text, sizeof text, "Failed to create directory '%s': %s\n", prefix.c_str(), std::strerror(errno));
      if (callback_) callback_->OnMessage(text);
      ReportError(kCreateFolderFailed, prefix);
      return kCreateFolderFailed;
    }
  }
  return kOk;
}

// Looks at the folders between the base and the last name, not at the last name itself, so callers
// still have to lstat that. A missing folder counts as reachable, since no link can lie beyond it;
// a link, a plain file or another lstat error does not.
bool InstallerTool::ReachableWithoutLinks(const std::string& path) const {
  for (size_t slash = path.find('/', basePath_.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    struct stat st {};
    if (lstat(path.substr(0, slash).c_str(), &st) != 0) return errno == ENOENT;  // nothing there to reach
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool InstallerTool::IsInstalledFile(const std::string& path) const {
  struct stat st {};
  return ReachableWithoutLinks(path) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Fills out with children before their folder, so deleting in list order always meets emptied
// folders. One foreign or unreadable item makes the whole result false, and the caller must then
// ignore the partial list. An empty folder counts as own.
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

// Clears whatever stands at the path and makes its parent folders. The old file is unlinked
// instead of overwritten, so a process that still has it open keeps the old content. A failed
// unlink is only reported here; the later open decides whether the file can be written.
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

int InstallerTool::InstallFile(const InstallEntry& entry, bool force) {
  // The worker is the one writer of installed_ while it runs, so it may read the flag here without
  // mutex_. The size check covers calls made while no flags have been set up.
  if (!force && entry.index < installed_.size() && installed_[entry.index]) return kOk;
  std::string path;
  int code = GetInstallPath(entry, path);
  if (code != kOk) return code;
  // A link is never taken for the file, whatever it leads to.
  if (!force && IsInstalledFile(path)) {
    Key onDisk;
    // The content key is compared with the MD5 of the file on disk, so an intact file is not
    // written again. A file cut short by an earlier failure does not match and is written anew.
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
  // O_NOFOLLOW makes the open fail if a link has appeared at the path since PrepareOutput. The
  // mode given here is provisional; SetInstalledFileMode sets the final one after the last byte.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (fd < 0) {
    ReportError(kOpenFailed, path);
    Message("Failed to open '%s' for output: %s\n", path.c_str(), std::strerror(errno));
    return kOpenFailed;
  }
  if (callback_) callback_->OnInstallFile(entry.installPath.c_str(), entry.contentSize);

  // A known size up to 1 MiB gets a buffer of just that size, so 300 bytes are read with a
  // 300-byte buffer. A larger file, or one whose size is given as 0, goes through in 1 MiB pieces.
  const uint64_t chunk = entry.contentSize >= 1 && entry.contentSize <= kChunk ? entry.contentSize : kChunk;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
  // Closes fd, so its result must be returned at once without using the file again. Two of the
  // storage errors also leave a repair marker, provided a storage path was given.
  auto storageFailure = [&](const QueryResult& r, const char* what) {
    if (!storagePath_.empty()) {
      if (r.error == E_IO_ERROR) WriteRepairMarker(storagePath_.c_str(), REPAIR_CONTAINER_DAMAGED);
      if (r.error == E_INVALID_SEGMENT) WriteRepairMarker(storagePath_.c_str(), REPAIR_INVALID_SEGMENT);
    }
    ReportError(kReadFailed, entry.contentKey.ToHexString());
    Message("Failed to %s from the VLT container for '%s'.  Error code was: %s\n", what, path.c_str(),
            GetErrorName(r.error));
    close(fd);
    return kReadFailed;
  };
  // The first read asks for the full size along with the data; the later ones need data only. A
  // manifest size of 0 means unknown and skips the comparison below.
  QueryResult r = ReadSpan(data_, entry.contentKey, buffer.get(), 0, chunk, QA_READ_DATA | QA_READ_MAXSIZE, 0);
  if (r.error != E_SUCCESS) {
    return storageFailure(r, "retrieve the size data");
  }
  const uint64_t total = r.size;
  if (entry.contentSize != 0 && entry.contentSize != total) {
    ReportError(kSizeMismatch, path);
    Message("File size for '%s' did not match the expected value.\n", path.c_str());
    close(fd);
    return kSizeMismatch;
  }
  uint64_t written = 0;
  // Capped at the total, so an answer longer than the item is not written out. With a total of 0
  // the loop is skipped and an empty file remains.
  uint64_t have = std::min(r.bytes, total);
  while (total != 0) {
    for (uint64_t done = 0; done < have;) {
      const ssize_t n = write(fd, buffer.get() + done, have - done);
      // A write may take fewer bytes than offered, so the loop goes on from done. EINTR is
      // retried, and a return of 0 sets no errno, so it is reported as ENOSPC.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ReportError(kWriteFailed, path);
        Message("Failed to write data to '%s': %s\n", path.c_str(), std::strerror(n < 0 ? errno : ENOSPC));
        close(fd);
        return kWriteFailed;
      }
      done += static_cast<uint64_t>(n);
    }
    written += have;
    if (written >= total) break;
    // A file of 2.5 MiB is read at offsets 0, 1 MiB and 2 MiB, the last time asking for just the
    // remaining 0.5 MiB.
    r = ReadSpan(data_, entry.contentKey, buffer.get(), written, std::min(chunk, total - written), QA_READ_DATA, 0);
    if (r.error == E_SUCCESS && r.bytes == 0) r.error = E_FAILURE;  // no progress would loop forever
    if (r.error != E_SUCCESS) {
      return storageFailure(r, "read data");
    }
    have = std::min(r.bytes, total - written);
  }
  close(fd);
  kavo::SetInstalledFileMode(path);
  return kOk;
}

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

// Stops at the first file that cannot be removed; one that is already gone counts as removed, so
// an interrupted uninstall can be repeated.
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
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      Message("Failed to delete '%s': %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    if (access(path.c_str(), F_OK) == 0) {
      Message("Deleted file still accessible '%s': %s\n", path.c_str(), "exists");
      return false;
    }
    // Folders are collected and removed after the files, as one folder usually holds several. With
    // "a/b" and "a/c", the pass over "a/c" leaves "a" standing because "b" is still there, and the
    // pass over "a/b" then removes both.
    folders.insert(FolderOf(e->installPath));
  }
  // Deepest first, so a folder emptied of its subfolders goes too.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!it->empty()) RemoveEmptyFoldersUpToBase(basePath_ + "/" + *it);
  }
  return true;
}

// Relies on rmdir refusing a folder with contents, so nothing but empty folders can go. The length
// test ends the climb at the base, which is itself never removed.
void InstallerTool::RemoveEmptyFoldersUpToBase(std::string folder) {
  while (folder.size() > basePath_.size() && folder.compare(0, basePath_.size(), basePath_) == 0) {
    if (rmdir(folder.c_str()) != 0) return;  // not empty: it holds something else
    folder = FolderOf(folder);
  }
}

// Deletes the paths the target no longer has, then writes the new ones, then the shared ones that
// differ. Deleting first matters where an old file has the name of a new folder. A failed deletion
// is reported and passed over, while a failed write ends the switch with false.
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
      auto range = fromByPath.equal_range(e->installPath);
      if ((range.first != range.second) != common) continue;
      bool rewrite = true;
      bool equal = false;
      // A path may occur more than once in a build, hence the multimap; one old entry with the
      // same path, size and content key is enough.
      for (auto it = range.first; it != range.second; ++it) equal = equal || InstallEntryEquals(*it->second, *e);
      if (equal) {
        struct stat st {};
        const std::string path = basePath_ + "/" + e->installPath;
        if (!ReachableWithoutLinks(path)) {
          rewrite = true;  // the output preparation refuses the link
        } else if (lstat(path.c_str(), &st) == 0) {
          // For an entry equal in both builds only the file type and size on disk are checked; the
          // content is not hashed.
          rewrite = !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != e->contentSize;
        } else {
          rewrite = errno == ENOENT;
        }
      }
      if (!rewrite) continue;
      if (InstallFile(*e, true) != kOk) {
        Message("Failed to install file: '%s'\n", e->installPath.c_str());
        return false;
      }
    }
  }
  // Done last, when the target's files are in place, so a folder the target still uses is not
  // empty and stays.
  for (const std::string& path : deleted) RemoveEmptyFoldersUpToBase(FolderOf(path));
  return true;
}

// Uses the install key stored with the branch and does not look it up from the build key, so a
// branch without one fails in LoadManifest. Both manifests are loaded before a file is touched.
bool InstallerTool::SwitchBranch(const char* branch) {
  InstallInfoEntry* entry = branch && *branch ? info_.FindBranch(branch) : nullptr;
  if (!entry) {
    Message("Found no install info entry for branch '%s'\n", branch ? branch : "");
    return false;
  }
  const std::string name = entry->branch;
  LoadedManifest target;
  if (LoadManifest(entry->installKey, entry->tags, entry->branch, target) != kOk) return false;
  InstallInfoEntry* active = info_.FindActiveEntry();
  if (active && !active->installKey.IsEmpty()) {
    LoadedManifest current;
    if (LoadManifest(active->installKey, active->tags, active->branch, current) != kOk) return false;
    if (!SwitchBuild(current, target)) {
      Message("Failed to switch to the selected build.\n");
      // The switch may already have deleted or replaced files, so those of the current build are
      // written again. The call still reports failure.
      InstallFiles(current, true);
      return false;
    }
  } else if (InstallFiles(target, false) != kOk) {
    Message("Failed to install the selected build.\n");
    return false;
  }
  info_.MakeBranchActive(name.c_str());
  return true;
}

int InstallerTool::Prepare(const InstallInfoEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_.joinable() || stop_) return kNotPrepared;  // once per tool
  }
  pending_ = entry;
  int code = ObtainInstallKey(pending_);
  if (code != kOk) return code;
  LoadedManifest loaded;
  code = LoadManifest(pending_.installKey, pending_.tags, pending_.branch, loaded);
  if (code != kOk) return code;
  std::map<Key, const InstallEntry*> index;
  for (const InstallEntry* e : SelectEntries(loaded)) {
    Key eKey;
    uint64_t cSize = 0;
    uint32_t count = 0;
    // One selected entry without an encoded key fails the whole preparation, before target_ is set
    // or the worker started: the worker learns of arrivals by encoded key alone.
    if (!encoding_ || encoding_->GetEKeys(e->contentKey, &cSize, &eKey, 1, &count) != E_SUCCESS || count == 0) {
      return kNoEncodedKey;
    }
    // emplace keeps the first entry for a key. When two paths share the same content, the worker
    // writes the first and the other is left to Install.
    index.emplace(eKey, e);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = std::move(loaded);
  eKeyIndex_ = std::move(index);
  installed_.assign(target_.manifest->EntryCount(), 0);
  worker_ = std::thread([this] { WorkerMain(); });
  return kOk;
}

int InstallerTool::Install() {
  if (pending_.buildKey.IsEmpty()) {
    Message("Install() is called without Preparation");
    return kNotPrepared;
  }
  return InstallBuild(pending_);
}

// The worker is stopped first, so that from here on a single thread uses target_, installed_ and
// the files. A target left by Prepare is used as it is, with its flags; otherwise the manifest is
// loaded now.
int InstallerTool::InstallBuild(InstallInfoEntry entry) {
  StopWorker();
  int code = ObtainInstallKey(entry);
  if (code != kOk) return code;
  if (!target_.manifest) {
    code = LoadManifest(entry.installKey, entry.tags, entry.branch, target_);
    if (code != kOk) return code;
    installed_.assign(target_.manifest->EntryCount(), 0);
  }
  bool switched = false;
  InstallInfoEntry* active = info_.FindActiveEntry();
  if (active && !active->installKey.IsEmpty()) {
    LoadedManifest current;
    if (LoadManifest(active->installKey, active->tags, active->branch, current) == kOk) {
      switched = SwitchBuild(current, target_);
    }
  }
  // Also reached after a failed switch. force is false, so files the worker has flagged, or whose
  // MD5 already matches, are skipped.
  if (!switched) {
    code = InstallFiles(target_, false);
    if (code != kOk) {
      Message("Failed to install the selected build.\n");
      // Takes back what was written, so that a failed install does not leave a partial build
      // behind.
      UninstallFiles(target_);
      return code;
    }
  }
  // Copied first because the entry is moved away on the next line. The entry is recorded and made
  // active only after its files are in place.
  const std::string branch = entry.branch;
  info_.AddEntry(std::move(entry));
  info_.MakeBranchActive(branch.c_str());
  return kOk;
}

bool InstallerTool::Uninstall() {
  InstallInfoEntry* active = info_.FindActiveEntry();
  if (!active) return true;
  LoadedManifest current;
  if (LoadManifest(active->installKey, active->tags, active->branch, current) != kOk) return false;
  // Marked inactive before the first deletion, so a removal that stops halfway does not leave a
  // partial build recorded as active.
  active->active = false;
  if (!UninstallFiles(current)) {
    Message("Failed to uninstall the current build\n");
    return false;
  }
  return true;
}

// Called when an encoded key arrives. Keys the target does not use, and those already installed,
// are ignored, as is everything before Prepare and after the stop. A key reported twice may be
// queued twice; the second attempt finds the matching file and leaves it.
void InstallerTool::OnKeyAvailable(const Key& eKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (eKeyIndex_.empty() || stop_) return;
  auto it = eKeyIndex_.find(eKey);
  if (it == eKeyIndex_.end() || installed_[it->second->index]) return;
  queue_.push_back(it->second);
  newWork_ = true;
  workAvailable_.notify_all();
}

// Blocks until the worker has finished the file it is writing and acknowledged, or has ended. It
// must not be called from a callback running on the worker, which would then wait for itself.
void InstallerTool::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_ || !worker_.joinable()) return;
  pause_ = true;
  workAvailable_.notify_all();
  pauseAcknowledged_.wait(lock, [this] { return paused_ || stopped_; });
}

void InstallerTool::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  pause_ = false;
  paused_ = false;
  workAvailable_.notify_all();
}

// Holds mutex_ except while waiting or writing files. stopped_ is set on the way out to release a
// Pause that would otherwise wait for an acknowledgement that cannot come.
void InstallerTool::WorkerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (pause_) {
      paused_ = true;
      pauseAcknowledged_.notify_all();
    }
    // The last condition covers a pause requested while the worker sleeps: it wakes, acknowledges
    // at the top of the loop and sleeps again until Resume or a stop.
    workAvailable_.wait(lock, [this] { return stop_ || (!pause_ && newWork_) || (pause_ && !paused_); });
    while (!stop_ && !pause_ && ProcessQueue(lock)) {
    }
  }
  stopped_ = true;
  pauseAcknowledged_.notify_all();
}

bool InstallerTool::ProcessQueue(std::unique_lock<std::mutex>& lock) {
  // Cleared before the lock is released, so a key that arrives during the pass sets it again and
  // is not lost.
  newWork_ = false;
  if (queue_.empty()) return false;
  // Works on a copy because OnKeyAvailable may append to the queue while the lock is released.
  const std::vector<const InstallEntry*> work(queue_.begin(), queue_.end());
  lock.unlock();
  std::vector<const InstallEntry*> done;
  bool cut = false;
  for (const InstallEntry* e : work) {
    {
      std::lock_guard<std::mutex> check(mutex_);
      cut = stop_ || pause_;
    }
    if (cut) break;
    if (InstallFile(*e, false) == kOk) {
      done.push_back(e);
    } else {
      Message("Failed to install file: '%s'\n", e->installPath.c_str());
    }
  }
  lock.lock();
  if (cut) newWork_ = true;  // the rest of the pass is still to be tried
  for (const InstallEntry* e : done) installed_[e->index] = 1;
  // Failed entries stay queued. If A, B and C were tried and B failed, B waits until another key
  // arrives and is then tried again with it.
  queue_.remove_if([this](const InstallEntry* e) { return installed_[e->index] != 0; });
  // Another pass only for keys that came in meanwhile; the ones that failed
  // here would fail the same way at once.
  return !queue_.empty() && newWork_;
}

// The stop is final: stop_ is never cleared, and a second call returns at once. The join must
// happen outside the lock, because the worker needs mutex_ to wake up and leave.
void InstallerTool::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
    workAvailable_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

}  // namespace kavo
