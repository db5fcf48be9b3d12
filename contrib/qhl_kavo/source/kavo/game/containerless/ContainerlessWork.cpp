/*
 * Builds the work list of an update and decides, file by file, what is already in place. Collect
 * checks the path of each selected entry before it records any, hashes present files on a few
 * threads if asked to, then lets Report count each entry as present or still to fetch. The caller
 * sets the patch manifest, the old encoding table and the old entry keys before Collect, and calls
 * FinishEstimates after it, once obsoleteBytes is known. MD5s and size-only acceptances live in
 * one process-wide state behind a single mutex, so they outlast a work object and are shared
 * between updates.
 */
#include "kavo/game/containerless/ContainerlessWork.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log/crv/Record.h"
#include "base/string/Search.h"
#include "kavo/MD5Util.h"
#include "kavo/encoding/EncodingTable.h"
#include "kavo/game/containerless/HashCacheFile.h"
#include "kavo/game/containerless/PostWorkArray.h"
#include "kavo/game/containerless/UpdateJournal.h"
#include "kavo/patch/ClientPatchManifest.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

// One mutex guards both containers. It is not recursive, so nothing called with it held may lock
// it again.
struct ProcessState {
  std::mutex mutex;
  // Keyed by CacheKey. CurrentCachedMD5s relies on the sorted order to find a folder's files as
  // one run.
  std::map<std::string, Key> md5Cache;
  // Install paths relative to the folder, added by FileUpToDate when it accepts a file by its size
  // alone.
  std::set<std::string> sizeAccepted;
};

// Allocated once and never freed, so threads or static destructors that run late in the process
// still find a live mutex.
ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

// The NUL ends the path, which cannot contain one itself, so the path can be cut out of the key
// again. "/g/a" with 5 bytes, inode 7 and time 1700000000.100 gives "/g/a", NUL,
// "5:7:1700000000.100".
std::string CacheKey(const char* path, const struct stat& st) {
  return std::string(path) + '\0' + std::to_string(st.st_size) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

// The lock is released while the file is hashed, so several threads can hash at once; two that
// miss on the same file both hash it and store under the same key. A failed or cancelled hash is
// not cached, so the next call tries again.
Error ComputeCachedFileMD5(const char* path, const struct stat& st, Key& out, const std::atomic<bool>* cancel) {
  if (st.st_size < 0) return E_FAILURE;
  const std::string key = CacheKey(path, st);
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    auto it = State().md5Cache.find(key);
    if (it != State().md5Cache.end()) {
      out = it->second;
      return E_SUCCESS;
    }
  }
  // Small files are read in one piece of their own size and larger ones in pieces of 65536 bytes:
  // 100 bytes give 100, 1000000 give 65536. An empty file would give 0 and is passed as 1.
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), 65536));
  Error e = ComputeFileMD5Key(out, path, chunk ? chunk : 1, cancel);
  if (e != E_SUCCESS) return e;
  std::lock_guard<std::mutex> lock(State().mutex);
  State().md5Cache[key] = out;
  return E_SUCCESS;
}

bool IsMD5Cached(const char* path, const struct stat& st) {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().md5Cache.count(CacheKey(path, st)) > 0;
}

// `st` must be taken after the last write or time change, or later lookups build another key and
// miss the entry.
void NoteFileMD5(const std::string& path, const struct stat& st, const Key& md5) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().md5Cache[CacheKey(path.c_str(), st)] = md5;
}

// Copies the candidates under the lock and checks them against the disk after releasing it, so
// slow file system calls do not hold up other threads.
std::vector<std::pair<std::string, Key>> CurrentCachedMD5s(const std::string& folder) {
  // The closing slash keeps "/games" from also matching "/games2/x". An empty folder matches the
  // whole cache.
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
  std::vector<std::pair<std::string, Key>> below;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // Keys with the same prefix are neighbours in the sorted map, so the first one without it ends
    // the search.
    for (auto it = State().md5Cache.lower_bound(prefix); it != State().md5Cache.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      below.emplace_back(it->first, it->second);
    }
  }
  // Entries of files since replaced or changed would only grow the file.
  std::vector<std::pair<std::string, Key>> current;
  for (const auto& [key, md5] : below) {
    const std::string path = key.substr(0, key.find('\0'));
    struct stat st;
    // The key is rebuilt from the file as it is now; a changed size, inode or time makes it differ
    // and drops the entry. lstat keeps a link from standing in for the file that was hashed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || CacheKey(path.c_str(), st) != key) continue;
    // Only the folder is cut off. The NUL and the size, inode and time after it stay, as
    // AddCachedMD5s needs them.
    current.emplace_back(key.substr(prefix.size()), md5);
  }
  return current;
}

// The files are not looked at here: an entry gone stale keeps its old size, inode and time in the
// key, so a lookup with the present ones misses it. SafeJoin runs under the lock and must
// therefore not use the process state.
void AddCachedMD5s(const std::string& folder, const std::vector<std::pair<std::string, Key>>& entries) {
  std::lock_guard<std::mutex> lock(State().mutex);
  for (const auto& [relativeKey, md5] : entries) {
    const size_t end = relativeKey.find('\0');
    if (end == std::string::npos) continue;
    // A path that would leave the folder is no file of this install.
    const std::string path = SafeJoin(folder, relativeKey.substr(0, end));
    if (!path.empty()) State().md5Cache[path + relativeKey.substr(end)] = md5;
  }
}

void ClearProcessCaches() {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().md5Cache.clear();
  State().sizeAccepted.clear();
}

bool IsSizeAccepted(const std::string& installPath) {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().sizeAccepted.count(installPath) > 0;
}

// The result leaves out the slash after the bundle: "Game.app/Contents/x" has ".app/" at 4 and
// gives 8, "Frameworks/App.framework/x" has its mark at 11 and gives 24. A path that ends in
// ".app" without a slash is a plain file, not a bundle.
size_t BundleEnd(const std::string& relative) {
  const std::string lower = Corvanta::String::ToLower(relative);
  const size_t app = lower.find(".app/"), framework = lower.find("app.framework/");
  if (app == std::string::npos && framework == std::string::npos) return std::string::npos;
  if (app != std::string::npos && (framework == std::string::npos || app < framework)) return app + 4;
  return framework + 13;
}

bool IsBookkeepingName(const std::string& relative) {
  // Folded: on a file system that ignores case "Update.LOCK" is the lock. A folder of that name
  // would take the record's place as surely as a file.
  const std::string path = FileSystemName(relative, false);
  // Only the first component counts: "update.lock/inside" is reserved, "sub/update.lock" is not.
  const std::string name = path.substr(0, path.find('/'));
  return name == kavo_ContainerlessUpdate::UpdateJournal::kName ||
         name == kavo_ContainerlessUpdate::UpdateJournal::kFreshName ||
         name == kavo_ContainerlessUpdate::HashCacheFile::kName ||
         name == kavo_ContainerlessUpdate::HashCacheFile::kNewName ||
         name == kavo_ContainerlessUpdate::UpdateJournal::kLockName ||
         name == kavo_ContainerlessUpdate::kLeftoversName ||
         name == kavo_ContainerlessUpdate::PostWorkArray::kMarkerName;
}

// Sets `kind` on every return, to kNone for a good path, so callers may read it without
// initializing it.
std::string JoinRefusal(const std::string& folder, const std::string& relative, PathRefusal* kind) {
  auto refuse = [kind](PathRefusal why, std::string text) {
    if (kind) *kind = why;
    return text;
  };
  if (relative.empty() || relative[0] == '/' || relative.find('\0') != std::string::npos)
    return refuse(PathRefusal::kOutsideFolder, "it would leave the install folder");
  // Only noted in the loop and reported after it, so that a ".." further on in the path wins over
  // a long name.
  bool nameTooLong = false;
  size_t start = 0;
  // The `<=` gives a path with a trailing slash one more, empty component: for "a/" start reaches
  // 2, the size, and the path is refused.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return refuse(PathRefusal::kOutsideFolder, "it would leave the install folder");
    if (part.size() > NAME_MAX) nameTooLong = true;
    start = end + 1;
  }
  if (nameTooLong)
    return refuse(PathRefusal::kNameTooLong, "a name in it is longer than " + std::to_string(NAME_MAX) + " bytes");
  // Counts the slash SafeJoin will add. "/base" and 1017 bytes make 5 + 1 + 1017 = 1023, which
  // passes; 1018 bytes make 1024, which does not.
  const size_t joined = folder.size() + (folder.empty() || folder.back() != '/' ? 1 : 0) + relative.size();
  // A path in a bundle also lies in the bundle's copy when an update rebuilds it: refused here,
  // before anything is written, and not half way through an install or a later update.
  const bool inBundle = BundleEnd(relative) != std::string::npos;
  const size_t room = inBundle ? kavo_ContainerlessUpdate::PostWorkArray::kBundleCopySuffix.size() : 0;
  if (joined + room >= kMaxPathLength)
    return refuse(PathRefusal::kTooLong,
                  "it is too long: " + std::to_string(joined) + " bytes with the install folder, at most " +
                      std::to_string(kMaxPathLength - 1 - room) + (inBundle ? " in a bundle" : ""));
  return refuse(PathRefusal::kNone, std::string());
}

// Applies Collect's checks to a single path. A file lying where another entry needs a folder is
// not found here, as that takes the whole list.
PathRefusal CheckManifestPath(const std::string& installFolder, const std::string& installPath) {
  PathRefusal kind;
  // The folder as the update spells it: its length is what the limit counts.
  JoinRefusal(kavo_ContainerlessUpdate::NormalizeFolder(installFolder), installPath, &kind);
  if (kind == PathRefusal::kNone && IsBookkeepingName(installPath)) kind = PathRefusal::kOwnRecords;
  return kind;
}

std::string SafeJoin(const std::string& folder, const std::string& relative) {
  if (!JoinRefusal(folder, relative).empty()) return std::string();
  std::string joined = folder;
  if (joined.empty() || joined.back() != '/') joined += '/';
  return joined + relative;
}

// Keeps the reason for the caller to read and returns E_INVALID_PATH, so that Collect can return
// the result directly.
Error ContainerlessWork::Refuse(const std::string& installPath, PathRefusal kind, const std::string& why) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Refused the install path - '%s': %s")
      .AddString(installPath.c_str())
      .AddString(why.c_str())
      .Emit();
  refusedPath = installPath;
  refusedKind = kind;
  refusedWhy = why;
  return E_INVALID_PATH;
}

// Entries and totals change only after every path has passed, so a refusal leaves them as they
// were. Totals are added to, not reset. The work keeps pointers into the manifest, which must
// outlive it.
Error ContainerlessWork::Collect(const std::string& base, InstallManifest& manifest, const std::string& tagQuery,
                                 bool removeVolatile) {
  std::string query = tagQuery;
  if (removeVolatile)
    for (size_t at; (at = query.find("Volatile")) != std::string::npos;) query.erase(at, 8);
  basePath = base;
  // One bit per entry, rounded up to whole bytes: 10 entries need (10 + 7) / 8 = 2.
  std::vector<uint8_t> selected((size_t{manifest.EntryCount()} + 7) / 8, 0);
  // An unknown tag would select nothing and make every old file obsolete.
  if (!manifest.SelectByTagQuery(selected.data(), query.c_str())) return E_INVALID_ARGUMENT;
  std::vector<std::pair<std::string, InstallEntry*>> chosen;
  for (InstallEntry& entry : manifest.Entries()) {
    // The highest bit of a byte is its first entry: index 10 is byte 1, mask 0x80 >> 2 = 0x20. The
    // range check keeps a stray index from reading past the bitmap.
    if (entry.index >= manifest.EntryCount() || !(selected[entry.index / 8] & (0x80 >> (entry.index % 8)))) continue;
    PathRefusal kind;
    std::string why = JoinRefusal(base, entry.installPath, &kind);
    if (why.empty() && IsBookkeepingName(entry.installPath)) {
      kind = PathRefusal::kOwnRecords;
      why = "the update keeps its own records under that name";
    }
    if (!why.empty()) return Refuse(entry.installPath, kind, why);
    chosen.emplace_back(SafeJoin(base, entry.installPath), &entry);
  }
  // A file where another entry needs a folder: whichever came first would be taken, and the
  // strategies would differ in which.
  const bool caseSensitive = IsFileSystemCaseSensitive(base);
  // Names are folded where the file system ignores case, so "Data" and "data/x" collide there. Two
  // entries with equal names are not refused by this check.
  std::set<std::string> files;
  for (const auto& [path, entry] : chosen) files.insert(FileSystemName(entry->installPath, caseSensitive));
  for (const auto& [path, entry] : chosen) {
    const std::string name = FileSystemName(entry->installPath, caseSensitive);
    // Tests each parent folder: for "a/b/c" first "a", then "a/b". Folding keeps the length, so
    // `slash` also fits the unfolded path in the message.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      if (files.count(name.substr(0, slash)))
        return Refuse(entry->installPath, PathRefusal::kFileOverFolder,
                      "the build also has a file named like the folder it lies in ('" +
                          entry->installPath.substr(0, slash) + "')");
  }
  if (checkPresent) HashPresentFiles(chosen);
  for (auto& [path, entry] : chosen) Report(path.c_str(), *entry);
  return E_SUCCESS;
}

void ContainerlessWork::HashPresentFiles(const std::vector<std::pair<std::string, InstallEntry*>>& chosen) {
  // The files whose MD5 the walk below will ask for, hashed beforehand on a
  // few threads; the walk then finds them in the cache.
  std::vector<std::pair<const std::string*, struct stat>> files;
  // Must stay the condition EstimateDownload tests, or files are hashed for nothing or left to the
  // single-threaded walk.
  const bool estimates = !acceptUnchangedEntries && patches && oldEncodingTable;
  for (const auto& [path, entry] : chosen) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool sizeMatches = static_cast<uint64_t>(st.st_size) == entry->contentSize;
    const bool quick = acceptUnchangedEntries && IsUnchanged(*entry);
    // With a matching size the hash decides whether the file is up to date, unless size alone is
    // enough. With another size it only serves to look up a patch, so it is wanted just for
    // estimates.
    if ((sizeMatches && !quick) || (!sizeMatches && estimates)) files.emplace_back(&path, st);
  }
  // Results are dropped on purpose: a success is in the cache, and after a failure the walk asks
  // again and handles the error itself.
  RunOnFewThreads(files.size(), [&](size_t i) {
    Key md5;
    ComputeCachedFileMD5(files[i].first->c_str(), files[i].second, md5, cancel);
  });
}

// Returns when every task has run. Tasks run at the same time and in no fixed order, and must not
// throw, as an exception leaving a pool thread ends the process. With 2 tasks on 8 cores one
// thread is started beside the caller; with none, no thread is.
void RunOnFewThreads(size_t count, const std::function<void(size_t)>& task) {
  // The machine is shared with the user's own work: a few threads only.
  const size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), count});
  std::atomic<size_t> next{0};
  auto run = [&] {
    // fetch_add hands each index to exactly one thread.
    for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
}

// Has to run before Collect: with no old keys IsUnchanged is false for every entry, and no file is
// accepted by size alone.
void ContainerlessWork::LoadOldEntryKeys(const InstallManifest& manifest) {
  for (const InstallEntry& e : manifest.Entries()) oldEntryKeys[e.installPath] = e.contentKey;
}

bool ContainerlessWork::IsUnchanged(const InstallEntry& entry) const {
  auto it = oldEntryKeys.find(entry.installPath);
  return it != oldEntryKeys.end() && it->second == entry.contentKey;
}

// Compares sizes first, since that needs no reading. A hash that fails or is cancelled counts as
// not up to date, so the file is fetched rather than trusted.
bool ContainerlessWork::FileUpToDate(const struct stat& st, const char* path, const InstallEntry& entry, bool quick) {
  if (static_cast<uint64_t>(st.st_size) != entry.contentSize) return false;
  if (quick) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().sizeAccepted.insert(entry.installPath);
    return true;
  }
  Key md5;
  if (ComputeCachedFileMD5(path, st, md5, cancel) != E_SUCCESS) return false;
  return md5.size >= 16 && entry.contentKey.size >= 16 && std::memcmp(md5.bytes, entry.contentKey.bytes, 16) == 0;
}

// Called in list order, which matters: the headroom left by one entry is what the next one starts
// with.
void ContainerlessWork::Report(const char* path, InstallEntry& entry) {
  totalBytes += entry.encodedSize;
  entries.push_back(&entry);
  if (!checkPresent) return;
  struct stat st;
  const bool exists = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  const size_t bundleEnd = BundleEnd(entry.installPath);
  // Cuts the full path after the bundle: "/base" and "Game.app/x" give 5 + 1 + 8 = 14 characters,
  // "/base/Game.app". The 1 is the slash SafeJoin adds, so basePath must not end in one.
  const std::string bundle =
      bundleEnd == std::string::npos ? std::string() : std::string(path).substr(0, basePath.size() + 1 + bundleEnd);
  if (exists && FileUpToDate(st, path, entry, acceptUnchangedEntries && IsUnchanged(entry))) {
    presentBytes += entry.encodedSize;
    if (!bundle.empty()) presentBundleBytes[bundle] += entry.contentSize;
    return;
  }
  if (!bundle.empty()) bundlesToRebuild.insert(bundle);
  if (!acceptUnchangedEntries) downloadEstimate += EstimateDownload(path, entry);
  if (!earlyCleanup) {
    diskEstimate += entry.contentSize;
  } else {
    const int64_t size = static_cast<int64_t>(entry.contentSize);
    // Headroom is space already counted as available, growth the total that had to be added. From
    // 0, a 100-byte file replacing one of 80 adds 100 to growth and leaves 100 - (100 - 80) = 80;
    // a new 50-byte file then fits and leaves 30.
    if (headroom < size) {
      growth += static_cast<uint64_t>(size - headroom);
      headroom = size;
    }
    headroom -= size - (exists ? static_cast<int64_t>(st.st_size) : 0);
  }
}

// Goes from the local file's MD5 to its E-key in the old build, and from there to a patch that
// starts at that E-key. If any step fails, the whole encoded file is counted.
uint64_t ContainerlessWork::EstimateDownload(const char* path, const InstallEntry& entry) {
  if (!acceptUnchangedEntries && patches && oldEncodingTable) {
    struct stat st;
    Key md5;
    if (::stat(path, &st) == 0 && ComputeCachedFileMD5(path, st, md5, cancel) == E_SUCCESS) {
      Key eKey;
      uint32_t count = 0;
      Key patchKey;
      uint64_t patchSize = 0;
      if (oldEncodingTable->GetEKeys(md5, nullptr, &eKey, 1, &count) == E_SUCCESS && count > 0 &&
          FindPatch(patches, entry.contentKey, eKey, patchKey, patchSize))
        return patchSize;
    }
  }
  return entry.encodedSize;
}

// Call once, after Collect and after obsoleteBytes is set, as it adds to the estimates in place.
void ContainerlessWork::FinishEstimates() {
  if (earlyCleanup) {
    // Tops the remaining headroom up to 1048576 bytes: with 30 left, growth rises by 1048546.
    if (headroom < 1048576) growth += static_cast<uint64_t>(1048576 - headroom);
    // The values are unsigned, so the difference is held at 0 instead of wrapping when more is
    // removed than added.
    diskEstimate = growth > obsoleteBytes ? growth - obsoleteBytes : 0;
  }
  // A bundle that changes at all is copied whole.
  for (const auto& [bundle, bytes] : presentBundleBytes)
    if (bundlesToRebuild.count(bundle)) diskEstimate += bytes;
}

// `target` is a content key but the base is an E-key. On false, patchKey and patchSize are left
// untouched.
bool FindPatch(ClientPatchManifest* manifest, const Key& target, const Key& baseEKey, Key& patchKey,
               uint64_t& patchSize) {
  if (!manifest) return false;
  PatchRecord records[ClientPatchManifest::kMaxPatchesPerRecord];
  uint64_t targetSize = 0;
  const uint32_t n = manifest->Find(target, records, &targetSize);
  for (uint32_t i = 0; i < n; ++i) {
    if (records[i].baseKey == baseEKey) {
      patchKey = records[i].patchKey;
      patchSize = records[i].patchSize;
      return true;
    }
  }
  return false;
}

// Takes the manifest's record order, not that of the map. The result points into `sources` and is
// valid only while that entry exists.
const VolatileSource* FindVolatileSource(ClientPatchManifest* manifest, const Key& target,
                                         const std::map<Key, VolatileSource>& sources) {
  if (!manifest || sources.empty()) return nullptr;
  PatchRecord records[ClientPatchManifest::kMaxPatchesPerRecord];
  uint64_t targetSize = 0;
  const uint32_t n = manifest->Find(target, records, &targetSize);
  for (uint32_t i = 0; i < n; ++i) {
    auto it = sources.find(records[i].baseKey);
    if (it != sources.end()) return &it->second;
  }
  return nullptr;
}

// Creates the upper-case name and tries to open the lower-case one; if that opens, case is
// ignored. A regular file already there under the probe's name is reused and then deleted. If the
// delete fails, that is only logged and the answer stands.
bool ProbeFileSystemCase(const std::string& folder, bool& probed) {
  probed = false;
  const std::string upper = folder + "/FSCHECK.temp";
  // A link planted under the probe's name is not followed.
  const int fd = ::open(upper.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't create the file system check file - %s")
        .AddString(upper.c_str())
        .Emit();
    return false;
  }
  ::close(fd);
  bool sensitive = true;
  const int lower = ::open((folder + "/fscheck.temp").c_str(), O_RDONLY | O_CLOEXEC);
  if (lower >= 0) {
    sensitive = false;
    ::close(lower);
  }
  if (::unlink(upper.c_str()) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Couldn't delete the file system check file - %s")
        .AddString(upper.c_str())
        .Emit();
  }
  probed = true;
  return sensitive;
}

// A failed probe is not remembered, so the next call tries again. The lock is held during the
// probe: otherwise a second thread could delete the file between this one's create and open, and
// case would wrongly seem to matter.
bool IsFileSystemCaseSensitive(const std::string& folder) {
  static std::mutex mutex;
  static bool known = false, sensitive = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (known) return sensitive;
  bool probed = false;
  const bool answer = ProbeFileSystemCase(folder, probed);
  if (!probed) return sensitive;
  known = true;
  sensitive = answer;
  return sensitive;
}

// Folds ASCII letters only and keeps the length, so offsets found in the folded name also fit the
// original.
std::string FileSystemName(const std::string& installPath, bool caseSensitive) {
  return caseSensitive ? installPath : Corvanta::String::ToLower(installPath);
}

}  // namespace kavo
