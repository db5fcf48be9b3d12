#include "kavo/game/containerless/ContainerLessClientUpdateImpl.h"

#include "kavo/game/containerless/InstalledFileMode.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"
#include "kavo/DirectoryTree.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/MemoryBufferHandler.h"
#include "kavo/patch/BsPatch.h"
#include "kavo/patch/PatchQuery.h"
#include "kavo/patch/PatchWriteBuffer.h"

namespace kavo {

using kavo_ContainerlessUpdate::PostWorkArray;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

bool StatFile(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first entry below `folder` that is neither a folder nor a file in `listed`, relative to the
// install folder (`prefix` bytes of the path), or "". Each entry looked at spends one of `budget`.
std::string FirstUnlisted(const std::string& folder, size_t prefix, const std::set<std::string>& listed,
                          bool caseSensitive, size_t& budget) {
  const std::string relative = folder.substr(prefix);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return relative + "/";
  std::string found;
  while (found.empty()) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    if (budget == 0 || ::lstat(path.c_str(), &st) != 0) {
      found = relative + "/";
    } else {
      --budget;
      if (S_ISDIR(st.st_mode))
        found = FirstUnlisted(path, prefix, listed, caseSensitive, budget);
      else if (!S_ISREG(st.st_mode) || !listed.count(FileSystemName(path.substr(prefix), caseSensitive)))
        found = path.substr(prefix);
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

Error ContainerLessClientUpdateImpl::RemoveObsoleteFiles(PostWorkArray& list, InstallManifest& oldManifest) {
  ContainerlessWork old(params_.earlyCleanup, false, false, false);
  Error e = old.Collect(params_.sourceFolder, oldManifest, tags_, true);
  if (e != E_SUCCESS) {
    work_->refusedPath = old.refusedPath;
    work_->refusedKind = old.refusedKind;
    work_->refusedWhy = old.refusedWhy;
    return e;
  }
  // Positions are kept in full width: no limit on the number of entries.
  // Where the file system folds letter case, an old path that differs from
  // a wanted one only in case names the same file and must stay.
  const bool caseSensitive = IsFileSystemCaseSensitive(params_.sourceFolder);
  std::set<std::string> wanted;
  for (const kavo::InstallEntry* entry : work_->entries)
    wanted.insert(FileSystemName(entry->installPath, caseSensitive));
  std::set<std::string> seen;
  for (const kavo::InstallEntry* entry : old.entries) {
    const std::string name = FileSystemName(entry->installPath, caseSensitive);
    if (wanted.count(name) || !seen.insert(name).second) continue;
    const std::string path = SafeJoin(params_.sourceFolder, entry->installPath);
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) continue;
    // The old build had a file here; a folder in its place is the new build's (or the user's).
    if (S_ISDIR(st.st_mode)) continue;
    const size_t bundleEnd = BundleEnd(entry->installPath);
    if (bundleEnd != std::string::npos)
      work_->bundlesToRebuild.insert(path.substr(0, params_.sourceFolder.size() + 1 + bundleEnd));
    e = list.AddPath(path, "", false);
    if (e != E_SUCCESS) return e;
    work_->obsoleteBytes += static_cast<uint64_t>(st.st_size);
  }
  // Files the query keeps only through "Volatile" stay; one whose content the
  // old build knows may be a patch base.
  if (!oldManifest.GetTags().FindTag("Volatile") || !oldEncodingTable_) return E_SUCCESS;
  ContainerlessWork all(params_.earlyCleanup, false, false, false);
  if (all.Collect(params_.sourceFolder, oldManifest, tags_, false) != E_SUCCESS) return E_SUCCESS;
  std::set<std::string> kept;
  for (const kavo::InstallEntry* entry : old.entries) kept.insert(FileSystemName(entry->installPath, caseSensitive));
  for (const kavo::InstallEntry* entry : all.entries) {
    if (kept.count(FileSystemName(entry->installPath, caseSensitive))) continue;
    const std::string path = SafeJoin(params_.sourceFolder, entry->installPath);
    struct stat st;
    Key md5, eKey;
    uint32_t count = 0;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ComputeCachedFileMD5(path.c_str(), st, md5, &cancelRequested_) != E_SUCCESS)
      continue;
    if (oldEncodingTable_->GetEKeys(md5, nullptr, &eKey, 1, &count) != E_SUCCESS || count == 0) continue;
    volatileSources_[eKey] = VolatileSource{md5, path};
  }
  return E_SUCCESS;
}

std::string ContainerLessClientUpdateImpl::UnlistedFileWhereAFileGoes() {
  std::vector<std::string> folders;
  for (const kavo::InstallEntry* entry : work_->entries) {
    const std::string target = SafeJoin(params_.installFolder, entry->installPath);
    struct stat st;
    if (!target.empty() && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(target);
  }
  if (folders.empty()) return std::string();
  // What the old build lists (but its volatile files, which are the user's) goes as obsolete.
  const bool caseSensitive = IsFileSystemCaseSensitive(params_.installFolder);
  std::set<std::string> listed;
  ContainerlessWork old(false, false, false, false);
  if (oldInstallManifest_ && pathsEqual_ &&
      old.Collect(params_.sourceFolder, *oldInstallManifest_, tags_, true) == E_SUCCESS)
    for (const kavo::InstallEntry* entry : old.entries)
      listed.insert(FileSystemName(entry->installPath, caseSensitive));
  // A folder holding far more than the old build lists holds something else: the walk is bounded.
  size_t budget = listed.size() + 10000;
  for (const std::string& folder : folders) {
    std::string found = FirstUnlisted(folder, params_.installFolder.size() + 1, listed, caseSensitive, budget);
    if (!found.empty()) return found;
  }
  return std::string();
}

Error ContainerLessClientUpdateImpl::InstallEntry(kavo::InstallEntry& entry, PostWorkArray& list,
                                                  uint64_t& fetchedBytes, uint64_t& unplannedBytes,
                                                  PendingFetch& deferred) {
  std::string target = SafeJoin(params_.installFolder, entry.installPath);
  const std::string source = SafeJoin(params_.sourceFolder, entry.installPath);
  if (!list.RefuseLinks(target) || !list.RefuseLinks(source)) return E_ACCESS_DENIED;
  // Files of a bundle that changes go into its copy, up-to-date ones too.
  std::string redirectedPath;
  Error r = target.empty() ? E_SUCCESS
                           : list.RedirectIntoBundle(target, params_.installFolder.size(), work_->bundlesToRebuild,
                                                     redirectedPath);
  if (r == E_SUCCESS && !target.empty()) r = list.RedirectPastFile(target, redirectedPath);
  if (r != E_SUCCESS) return r;
  const bool redirected = list.redirected;
  struct stat st;
  if (!target.empty() && StatFile(target, st)) {
    const bool quick = params_.acceptSizeWhenUncached && !IsMD5Cached(target.c_str(), st);
    if (work_->FileUpToDate(st, target.c_str(), entry, quick)) {
      if (!redirected) return E_EXISTS;
      kavo_ContainerlessUpdate::FsStep("copy", redirectedPath.c_str());
      // Synced like every file the commit renames into place: the copy replaces the original.
      if (!CopyFile(target.c_str(), redirectedPath.c_str()) || !kavo_ContainerlessUpdate::SyncPath(redirectedPath))
        return list.WriteFailed(errno);
      kavo::SetInstalledFileMode(redirectedPath);
      r = list.AddPath("", redirectedPath, false);
      return r != E_SUCCESS ? r : E_EXISTS;
    }
  }
  if (redirected) target = redirectedPath;
  if (IsSizeAccepted(entry.installPath)) {
    work_->totalBytes += entry.encodedSize;
    if (params_.reporter)
      params_.reporter->OnProgress(
          clupdater::CLU_PHASE_INSTALL, "",
          {work_->presentBytes, work_->totalBytes, work_->transferredBytes, 0, work_->entryCounter});
  }
  if (target.empty()) return E_INVALID_ARGUMENT;
  r = list.EnsureFolders(target);
  if (r != E_SUCCESS) return r;
  fetchedBytes = unplannedBytes = 0;
  if (patchManifest_ && oldEncodingTable_ && !source.empty()) {
    // A volatile file is only the patch's base: the installed path stays the
    // source, since the old-file strategy moves the source aside.
    const VolatileSource* v = FindVolatileSource(patchManifest_.Get(), entry.contentKey, volatileSources_);
    r = PatchEntry(target, source, v ? v->path : source, entry, list, fetchedBytes, unplannedBytes, redirected,
                   deferred);
    if (r == E_SUCCESS || r == E_ASYNC) return r;
    if (Cancelled()) return E_CANCEL;
  }
  const std::string temp = kavo_ContainerlessUpdate::MakeTempName(target);
  // Durable before its request is issued, with the notes of the requests issued with it.
  if (!list.NoteNewFileLater(temp)) return list.WriteFailed(list.Journal().LastError());
  Corvanta::Lock::RefPtr<FileBufferHandler> file(new FileBufferHandler(temp, false, 0, false));
  file->ConfineTo(params_.installFolder);
  kavo_ContainerlessUpdate::FsStep("create", temp.c_str());
  deferred.entry = &entry;
  deferred.source = source;
  deferred.target = target;
  deferred.temp = temp;
  deferred.file = file;
  deferred.redirected = redirected;
  deferred.fetched = fetchedBytes;
  deferred.unplanned = unplannedBytes;
  r = LocateInArchives(entry, deferred.urlKey, deferred.span);
  deferred.inArchive = r == E_SUCCESS;
  if (r == E_NOT_FOUND && entry.encodedKey.size == 16 && entry.encodedSize > 0) {
    deferred.urlKey = entry.encodedKey;
    r = E_SUCCESS;
  }
  if (r == E_SUCCESS) return E_ASYNC;
  // Neither in an archive nor a loose object of known size: fetched alone now.
  if (r == E_NOT_FOUND) {
    deferred.result = E_NOT_FOUND;
    r = FinishFetch(deferred, list);
    fetchedBytes = deferred.fetched;
    return r;
  }
  file->CloseFile(true);
  BeneathFolder(params_.installFolder).Remove(temp);
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to fetch file - %s, CKey: %s")
      .AddString(entry.installPath.c_str())
      .AddString(entry.contentKey.ToHexString().c_str())
      .Emit();
  return r;
}

Error ContainerLessClientUpdateImpl::FetchFromArchives(const kavo::InstallEntry& entry, FileBufferHandler& file) {
  FileSpan span;
  Key archive;
  Error e = LocateInArchives(entry, archive, span);
  if (e != E_SUCCESS) return e;
  uint64_t size = entry.contentSize;
  return DownloadWithRetry(archive, entry.contentKey, &file, nullptr, &size, "data", true,
                           clupdater::CLU_PHASE_DOWNLOAD, nullptr, &span, &entry);
}

Error ContainerLessClientUpdateImpl::FetchPatch(const Key& patchKey, uint64_t patchSize,
                                                std::unique_ptr<uint8_t[]>& out) {
  if (TakePrefetchedPatch(patchKey, patchSize, out)) return E_SUCCESS;
  FileSpan span;
  Key archive;
  Error e = patchArchiveGroup_ ? patchArchiveGroup_->Find(span, &archive, patchKey) : E_NOT_FOUND;
  uint64_t size = 0;
  if (e == E_SUCCESS)
    return DownloadWithRetry(archive, patchKey, nullptr, &out, &size, "patch", false, clupdater::CLU_PHASE_DOWNLOAD,
                             nullptr, &span);
  if (e != E_NOT_FOUND) return e;
  FileSpan whole{0, patchSize};
  return DownloadWithRetry(patchKey, patchKey, nullptr, &out, &size, "patch", false, clupdater::CLU_PHASE_DOWNLOAD,
                           nullptr, &whole);
}

Error ContainerLessClientUpdateImpl::PatchEntry(const std::string& target, const std::string& source,
                                                const std::string& base, kavo::InstallEntry& entry, PostWorkArray& list,
                                                uint64_t& fetchedBytes, uint64_t& unplannedBytes, bool redirected,
                                                PendingFetch& deferred) {
  struct stat st;
  if (!StatFile(base, st)) return E_NOT_FOUND;
  Key md5;
  Error e = ComputeCachedFileMD5(base.c_str(), st, md5, &cancelRequested_);
  if (e != E_SUCCESS) return e;
  if (md5 == entry.contentKey) {
    if (!pathsEqual_ || redirected || base != source) {
      Corvanta::Lock::RefPtr<FileBufferHandler> src(new FileBufferHandler(base, true, 0, false));
      return list.CreateFromFile(*src, target);
    }
    return E_SUCCESS;
  }
  Key baseEKey;
  uint32_t count = 0;
  e = oldEncodingTable_->GetEKeys(md5, nullptr, &baseEKey, 1, &count);
  if (e != E_SUCCESS || count == 0) return e != E_SUCCESS ? e : E_NOT_FOUND;
  Key patchKey;
  uint64_t patchSize = 0;
  if (!FindPatch(patchManifest_.Get(), entry.contentKey, baseEKey, patchKey, patchSize)) return E_NOT_FOUND;
  std::unique_ptr<uint8_t[]> patch;
  e = FetchPatch(patchKey, patchSize, patch);
  std::string temp;
  if (!TakeNotedTemp(target, temp)) {
    temp = kavo_ContainerlessUpdate::MakeTempName(target);
    if (!list.NoteNewFile(temp)) return list.WriteFailed(list.Journal().LastError());
  }
  Corvanta::Lock::RefPtr<FileBufferHandler> output(new FileBufferHandler(temp, false, entry.contentSize, false));
  output->ConfineTo(params_.installFolder);
  Corvanta::Lock::RefPtr<FileBufferHandler> baseFile(new FileBufferHandler(base, true, 0, false));
  if (e == E_SUCCESS) {
    fetchedBytes += patchSize;
    // Opened here: what this thread does to the path meanwhile cannot change what the patch reads.
    if (!baseFile->OpenFile()) e = E_IO_ERROR;
  }
  if (e != E_SUCCESS) {
    output->CloseFile(true);
    BeneathFolder(params_.installFolder).Remove(temp);
    if (IsSizeAccepted(entry.installPath))
      unplannedBytes = fetchedBytes + entry.encodedSize;
    else
      unplannedBytes =
          fetchedBytes == 0 ? entry.encodedSize - std::min(entry.encodedSize, patchSize) : entry.encodedSize;
    return e;
  }
  kavo_ContainerlessUpdate::FsStep("create", temp.c_str());
  // Placed in entry order after the fetches before it; patched and flushed meanwhile.
  deferred.entry = &entry;
  deferred.source = source;
  deferred.target = target;
  deferred.temp = temp;
  deferred.file = output;
  deferred.wholeFile = false;
  deferred.redirected = redirected;
  deferred.result = E_SUCCESS;
  deferred.fetched = fetchedBytes;
  deferred.unplanned = IsSizeAccepted(entry.installPath) ? fetchedBytes : 0;
  deferred.patching = std::make_shared<PatchJob>();
  Corvanta::Lock::RefPtr<MemoryBufferHandler> patchData(new MemoryBufferHandler(std::move(patch), patchSize));
  // Holds only what it owns: it may outlive the fetch that waits for it.
  auto apply = [job = deferred.patching, baseFile, patchData, output, md5, patchKey, baseSize = uint64_t(st.st_size),
                contentKey = entry.contentKey, contentSize = entry.contentSize, installPath = entry.installPath,
                folder = params_.installFolder, temp, flusher = flusher_] {
    PatchQuery baseQuery(baseFile.Get(), md5, 0);
    PatchQuery patchQuery(patchData.Get(), patchKey, 0);
    PatchWriteBuffer writer(output.Get(), contentKey);
    writer.EnableDigest();
    QueryResult q = BsPatch(baseQuery, patchQuery, writer, 16384, 16384, {baseSize, contentSize});
    baseFile->CloseFile(false);
    Error r = static_cast<Error>(q.error);
    if (r == E_SUCCESS) r = writer.Flush();
    // The patched file must be the entry's content before it takes a name of the build.
    uint8_t digest[16];
    if (r == E_SUCCESS && (!writer.Digest(digest) || contentKey.size < 16 ||
                           std::memcmp(digest, contentKey.bytes, 16) != 0 || writer.Position() != contentSize)) {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "The patched file differs from its key - %s")
          .AddString(installPath.c_str())
          .Emit();
      r = E_DATA_ERROR;
    }
    if (r == E_SUCCESS) {
      output->CloseFile(false);
      if (flusher) flusher->Submit(temp);
    } else {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Failed to patch file - %s, CKey: %s, PatchKey: %s")
          .AddString(installPath.c_str())
          .AddString(contentKey.ToHexString().c_str())
          .AddString(patchKey.ToHexString().c_str())
          .Emit();
      // Emptied for the whole file, fetched in its place under the same noted name.
      output->CloseFile(true);
      BeneathFolder(folder).Remove(temp);
    }
    job->Finish(r);
  };
  if (lanes_)
    lanes_->Post(lanes_->NewLane(), std::move(apply), entry.contentSize);
  else
    apply();
  return E_ASYNC;
}

}  // namespace kavo
