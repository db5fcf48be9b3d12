#pragma once

// The work list of one run: the entries the tag query selects, what is
// already in place, and the estimates. Also the process-wide MD5 cache.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavo/Error.h"
#include "kavo/Key.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/manifest/InstallManifest.h"

namespace kavo {

class ClientPatchManifest;
class EncodingTable;

// MD5 of a file, cached by path, size, inode and modification time to the
// nanosecond, so that a rewritten file is hashed again. A set `cancel` stops
// a long hash with E_CANCEL; the flag is the update's own, as the cache is
// shared by every update of the process.
Error ComputeCachedFileMD5(const char* path, const struct stat& st, Key& out,
                           const std::atomic<bool>* cancel = nullptr);
bool IsMD5Cached(const char* path, const struct stat& st);
// Caches a file's MD5 known without hashing it: a file just written and checked.
void NoteFileMD5(const std::string& path, const struct stat& st, const Key& md5);
// The cached MD5s of files below `folder` that are still as they were when
// hashed, keyed relative to the folder; and such entries added back.
std::vector<std::pair<std::string, Key>> CurrentCachedMD5s(const std::string& folder);
void AddCachedMD5s(const std::string& folder, const std::vector<std::pair<std::string, Key>>& entries);
void ClearProcessCaches();
bool IsSizeAccepted(const std::string& installPath);

// The length of the relative path up to the end of the application bundle
// it lies in (".app/" or "app.framework/", whichever starts first, ASCII
// case-insensitive), or npos outside any bundle.
size_t BundleEnd(const std::string& relative);

// Paths the update makes are shorter than this, the folder included.
constexpr size_t kMaxPathLength = 1024;

// A manifest path joined to a folder only when it stays inside (no absolute
// path, no "." or "..", no empty component, no NUL), each name fits the file
// system and the whole is shorter than kMaxPathLength, by the suffix of a
// bundle's copy more inside a bundle. Empty on refusal.
std::string SafeJoin(const std::string& folder, const std::string& relative);
// Why SafeJoin refuses the path; empty (and kNone) when it does not.
std::string JoinRefusal(const std::string& folder, const std::string& relative, PathRefusal* kind = nullptr);

// Whether an install path is one of the names the update keeps its records
// under, in the install folder itself.
bool IsBookkeepingName(const std::string& relative);

// Whether the folder's file system tells "FSCHECK.temp" from "fscheck.temp".
// False, with `probed` false, when the probe file cannot be created there.
bool ProbeFileSystemCase(const std::string& folder, bool& probed);
// The first successful probe answers for the rest of the process; before
// one, the answer is case-insensitive.
bool IsFileSystemCaseSensitive(const std::string& folder);
// An install path as the file system's name equality sees it.
std::string FileSystemName(const std::string& installPath, bool caseSensitive);

class ContainerlessWork {
 public:
  ContainerlessWork(bool earlyCleanup, bool checkPresent, bool acceptSizeWhenUncached, bool acceptUnchangedEntries)
      : earlyCleanup(earlyCleanup),
        checkPresent(checkPresent),
        acceptSizeWhenUncached(acceptSizeWhenUncached),
        acceptUnchangedEntries(acceptUnchangedEntries) {}

  // E_INVALID_ARGUMENT for a query that names a tag the manifest lacks,
  // E_INVALID_PATH for an entry whose path would leave the folder, land on
  // the update's own bookkeeping or lie below another entry's file
  // (`refusedPath`, `refusedKind` and `refusedWhy` say which).
  Error Collect(const std::string& basePath, InstallManifest& manifest, const std::string& tagQuery,
                bool removeVolatile);
  uint64_t EstimateDownload(const char* path, const InstallEntry& entry);
  void FinishEstimates();
  void LoadOldEntryKeys(const InstallManifest& manifest);
  bool IsUnchanged(const InstallEntry& entry) const;
  bool FileUpToDate(const struct stat& st, const char* path, const InstallEntry& entry, bool quick);

  std::vector<InstallEntry*> entries;
  uint64_t presentBytes = 0, totalBytes = 0, downloadEstimate = 0, diskEstimate = 0, transferredBytes = 0;
  uint32_t entryCounter = 0;
  uint64_t obsoleteBytes = 0;
  ClientPatchManifest* patches = nullptr;
  EncodingTable* oldEncodingTable = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // of the update that collects: stops its hashes
  std::string basePath;
  int64_t headroom = 0;
  uint64_t growth = 0;
  bool earlyCleanup, checkPresent, acceptSizeWhenUncached, acceptUnchangedEntries;
  std::map<std::string, Key> oldEntryKeys;
  std::set<std::string> bundlesToRebuild;              // full bundle paths
  std::map<std::string, uint64_t> presentBundleBytes;  // per bundle path
  std::string refusedPath;
  PathRefusal refusedKind = PathRefusal::kNone;
  std::string refusedWhy;

 private:
  Error Refuse(const std::string& installPath, PathRefusal kind, const std::string& why);
  void Report(const char* path, InstallEntry& entry);
  void HashPresentFiles(const std::vector<std::pair<std::string, InstallEntry*>>& chosen);
};

// task(0) .. task(count - 1) on at most four threads, the caller's among them.
void RunOnFewThreads(size_t count, const std::function<void(size_t)>& task);

// Finds a patch to `target` from the base E-key; false when there is none.
bool FindPatch(ClientPatchManifest* manifest, const Key& target, const Key& baseEKey, Key& patchKey,
               uint64_t& patchSize);

// A locally changed file whose content is one the old build knows, by the
// E-key of that content: it can be the base of a patch.
struct VolatileSource {
  Key contentKey;
  std::string path;
};
// The first base of a patch to `target` that one of the sources holds.
const VolatileSource* FindVolatileSource(ClientPatchManifest* manifest, const Key& target,
                                         const std::map<Key, VolatileSource>& sources);

}  // namespace kavo
