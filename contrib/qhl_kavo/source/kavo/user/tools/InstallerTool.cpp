/*
 * Decides which build is installed and carries out the change from one to another. A build key
 * leads through the build configuration to the install key, that key to a manifest, and the
 * manifest with its tag query to the entries that InstallFiles, SwitchBuild and UninstallFiles act
 * on. The record of builds in info_ is changed in memory around this work and reaches disk only
 * through SaveInstallInfo. Install relies on the entry left by Prepare, while SwitchBranch and
 * Uninstall work from the recorded entries alone.
 */
#include "kavo/tools/InstallerTool.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kavo/Bits.h"
#include "kavo/Config.h"
#include "kavo/Error.h"
#include "kavo/Path.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/manifest/InstallPath.h"

namespace kavo {

// Returns null for a missing, overlong or unusable base path; the first case is silent, the others
// send a message. The caller owns the returned tool.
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
  std::strcpy(buffer, basePath);
  if (!NormalizePath(buffer, false)) {
    if (callback) {
      char text[1152];
      std::snprintf(text, sizeof text, "Error creating InstallerTool: failed to normalize base path '%s'\n", basePath);
      callback->OnMessage(text);
    }
    return nullptr;
  }
  // Trailing slashes go because file paths are built as base, slash and name, and other methods
  // compare prefix lengths with the length of the base.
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

// The worker must be joined before the members go: it uses them, and destroying a thread that is
// still joinable ends the process.
InstallerTool::~InstallerTool() { StopWorker(); }

// Text beyond 1151 characters is cut off. The worker thread reports through here too, so the
// callback can be called from a thread other than the caller's.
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

// The entry handed out belongs to info_, so changes made through it change the record.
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

// A null version clears the text; without an active entry nothing happens.
void InstallerTool::SetCurrentVersion(const char* version) {
  if (InstallInfoEntry* e = info_.FindActiveEntry()) e->version = version ? version : "";
}

bool InstallerTool::Fetch(IQueryHandler* handler, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                          uint32_t flags) {
  return FetchItem(handler, key, data, length, flags).error == E_SUCCESS;
}

// Looks up the install key named in the build configuration and, if an encoding table is present,
// translates it into the encoded key under which the manifest is stored. Without a table the key
// is passed on as it was found. The output is set only on success.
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
    Message("Invalid build configuration file (build key = '%s', install key = '%s')\n", buildKey.ToHexString().c_str(),
            key.ToHexString().c_str());
    return false;
  }
  if (encoding_) {
    Key eKey;
    uint64_t cSize = 0;
    uint32_t count = 0;
    Error e = encoding_->GetEKeys(key, &cSize, &eKey, 1, &count);
    // A lookup that succeeds without giving a key is treated as not found, since eKey would still
    // be empty.
    if (e == E_SUCCESS && count == 0) e = E_NOT_FOUND;
    if (e != E_SUCCESS) {
      Message("Failed to get install manifest ekey for %s - error: %s\n", key.ToHexString().c_str(), GetErrorName(e));
      return false;
    }
    key = eKey;
  }
  installKey = key;
  return true;
}

// Fills the key in once and keeps it in the entry, so later calls with the same entry need no
// fetch.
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

// Fetches, parses and filters a manifest, and fills out only when all of it has succeeded. A
// caller that loads its manifests before writing anything can therefore give up without having
// changed a file.
int InstallerTool::LoadManifest(const Key& installKey, const std::string& tags, const std::string& branch,
                                LoadedManifest& out) {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t length = 0;
  // With QF_EKEY the size is not known in advance, so FetchItem reads until the data ends.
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
  // One bit for each entry, rounded up to whole bytes: 9 entries need 2 bytes.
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
  // The selected paths are added to those of manifests loaded earlier, which is how files of the
  // old build are still recognised as replaceable while the new one is written. The lock is needed
  // because the worker may be asking IsOwnOutput meanwhile.
  std::lock_guard<std::mutex> lock(ownPathsMutex_);
  for (const InstallEntry* e : SelectEntries(out)) {
    if (ValidateInstallPath(e->installPath)) ownPaths_.insert(basePath_ + "/" + e->installPath);
  }
  return kOk;
}

// Keeps manifest order and gives an empty list when there is no manifest. The pointers lead into
// the manifest, so they are good only while it lives; moving the LoadedManifest does not disturb
// them.
InstallerTool::EntryList InstallerTool::SelectEntries(const LoadedManifest& m) const {
  EntryList list;
  if (!m.manifest) return list;
  for (const InstallEntry& e : m.manifest->Entries()) {
    if (e.index < m.bits.size() * 8 && TestBit(m.bits.data(), e.index)) list.push_back(&e);
  }
  return list;
}

bool InstallerTool::IsOwnOutput(const std::string& path) const {
  std::lock_guard<std::mutex> lock(ownPathsMutex_);
  return ownPaths_.count(path) != 0;
}

// Moves to a branch already in the record. Both manifests are loaded before any file changes, and
// the branch becomes active only when all files are in place.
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
      // Writes all files of the current build again, because the failed switch may have deleted or
      // replaced some. The result is still false and the active branch stays as it was.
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

int InstallerTool::Install() {
  if (pending_.buildKey.IsEmpty()) {
    Message("Install() is called without Preparation");
    return kNotPrepared;
  }
  return InstallBuild(pending_);
}

// Takes the entry by value, because it may fill in the install key and finally moves the entry
// into the record.
int InstallerTool::InstallBuild(InstallInfoEntry entry) {
  // Must come first: the worker reads target_ and writes files, and from here on this thread does
  // both. Stopping is final, so Prepare is refused afterwards.
  StopWorker();
  int code = ObtainInstallKey(entry);
  if (code != kOk) return code;
  // If Prepare has already loaded the target, it is kept together with the flags of files the
  // worker has finished.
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
  // Reached without a usable active build or after a failed switch. Files that are flagged or
  // already have the right MD5 are skipped, so work done so far is not repeated.
  if (!switched) {
    code = InstallFiles(target_, false);
    if (code != kOk) {
      Message("Failed to install the selected build.\n");
      // Removes the target's files again; the record has not been touched yet.
      UninstallFiles(target_);
      return code;
    }
  }
  // The name is copied because the entry is moved away on the next line.
  const std::string branch = entry.branch;
  info_.AddEntry(std::move(entry));
  info_.MakeBranchActive(branch.c_str());
  return kOk;
}

// Having no active build counts as success. The entry is marked inactive once its manifest is
// loaded but before files are deleted, so a deletion that fails partway leaves it inactive.
bool InstallerTool::Uninstall() {
  InstallInfoEntry* active = info_.FindActiveEntry();
  if (!active) return true;
  LoadedManifest current;
  if (LoadManifest(active->installKey, active->tags, active->branch, current) != kOk) return false;
  active->active = false;
  if (!UninstallFiles(current)) {
    Message("Failed to uninstall the current build\n");
    return false;
  }
  return true;
}

}  // namespace kavo
