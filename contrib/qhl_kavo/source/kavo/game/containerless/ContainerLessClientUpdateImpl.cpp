#include "kavo/game/containerless/ContainerLessClientUpdateImpl.h"

#include "kavo/game/containerless/HashCacheFile.h"
#include "kavo/game/containerless/SideBySide.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/QueryHandler.h"
#include "kavo/info/InstallationInfo.h"

namespace kavo {

using kavo_ContainerlessUpdate::FolderLock;
using kavo_ContainerlessUpdate::PostWorkArray;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
// Connections to each host opened while the configurations come in: the
// burst after them is about a dozen objects over a few hosts.
constexpr uint32_t kConnectionsAhead = 4;

// At most `room` bytes of `text`, "..." in place of a part of its middle; the
// front keeps 1/`frontShare` of what is kept. Never splits a character.
std::string Shorten(const std::string& text, size_t room, size_t frontShare) {
  if (text.size() <= room) return text;
  const size_t keep = room > 3 ? room - 3 : 0;
  auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  size_t head = keep / frontShare, tail = text.size() - (keep - head);
  while (head > 0 && continuation(head)) --head;
  while (tail < text.size() && continuation(tail)) ++tail;
  return text.substr(0, head) + "..." + text.substr(tail);
}

// "text - 'path'" in the reporter's 200 bytes. The path is what the user acts
// on: when shortening the words (to no less than kWordsKept bytes) lets it be
// whole, they give way. A path too long for that is cut in its middle, the
// larger part kept at its end, which names the file, and the words stay whole.
std::string FitPathMessage(const std::string& text, const std::string& path) {
  constexpr size_t kRoom = 199;   // the terminating NUL among the 200
  constexpr size_t kQuoting = 5;  // " - '" and "'"
  constexpr size_t kWordsKept = 40;
  const size_t forWords = path.size() + kQuoting < kRoom ? kRoom - kQuoting - path.size() : 0;
  if (path.size() + kQuoting <= kRoom && (text.size() <= forWords || forWords >= std::min(text.size(), kWordsKept)))
    return Shorten(text, forWords, 2) + " - '" + path + "'";
  const size_t forPath = kRoom > kQuoting + text.size() ? kRoom - kQuoting - text.size() : 0;
  return text + " - '" + Shorten(path, forPath, 3) + "'";
}

clupdater::ErrorCode InstallErrorCode(Error e) {
  switch (e) {
    case E_INSUFFICIENT_CAPACITY:
      return clupdater::CLU_INSTALL_TOO_MUCH_DATA;
    case E_DISK_FULL:
      return clupdater::CLU_INSTALL_DISK_FULL;
    case E_IO_ERROR:
      return clupdater::CLU_INSTALL_IO;
    case E_MISSING_CRYPTKEY:
      return clupdater::CLU_INSTALL_CRYPTKEY;
    case E_NOT_AVAILABLE:
      return clupdater::CLU_INSTALL_DOWNLOAD;
    default:
      return clupdater::CLU_INSTALL_DATA;
  }
}

}  // namespace

void ContainerlessCanceler::SetDownloader(std::shared_ptr<qhl::Downloader> downloader) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloader_ = std::move(downloader);
  if (cancelled_ && downloader_) DownloadUtil::Shutdown(downloader_);
}

void ContainerlessCanceler::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Canceler is called.").Emit();
  cancelled_ = true;
  if (downloader_) DownloadUtil::Shutdown(downloader_);
}

ContainerLessClientUpdateImpl::ContainerLessClientUpdateImpl(const ContainerlessUpdateParams& params)
    : params_(params) {
  // One spelling of each folder, so that its paths, the journal's among them, compare as strings.
  params_.sourceFolder = kavo_ContainerlessUpdate::NormalizeFolder(params_.sourceFolder);
  params_.installFolder = kavo_ContainerlessUpdate::NormalizeFolder(params_.installFolder);
}

ContainerLessClientUpdateImpl::~ContainerLessClientUpdateImpl() {
  if (worker_.joinable()) worker_.join();
  ClearProcessCaches();
  work_.reset();
  patchManifest_.Reset();
  downloadUtil_.reset();
}

bool ContainerLessClientUpdateImpl::Cancelled() const {
  ContainerlessCanceler* c = canceler_.load();
  return cancelRequested_.load() || (c && c->IsCancelled());
}

void ContainerLessClientUpdateImpl::OnError(clupdater::ErrorCode code, const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "%s").AddString(text).Emit();
  if (params_.reporter) params_.reporter->OnError(code, text);
}

void ContainerLessClientUpdateImpl::OnPathError(clupdater::ErrorCode code, const std::string& text,
                                                const std::string& path) {
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "%s - '%s'").AddString(text.c_str()).AddString(path.c_str()).Emit();
  if (params_.reporter) params_.reporter->OnError(code, FitPathMessage(text, path).c_str());
}

void ContainerLessClientUpdateImpl::OnRefusedPath(const std::string& manifest) {
  if (params_.reporter) params_.reporter->OnPathRefused(work_->refusedPath.c_str(), work_->refusedKind);
  OnPathError(clupdater::CLU_INSTALL_MANIFEST,
              manifest + " names a path the update refuses (" + work_->refusedWhy + ")", work_->refusedPath);
}

bool ContainerLessClientUpdateImpl::Report(clupdater::Phase phase) {
  return !params_.reporter || params_.reporter->OnProgress(phase, nullptr, ContainerlessProgress{});
}

Error ContainerLessClientUpdateImpl::LoadPangolin() {
  if (pangolinKeyName_.empty()) return E_SUCCESS;
  PangolinKey key;
  Error e = LoadPangolinKey(pangolinKeyName_, params_.keyFolder, key);
  if (e != E_SUCCESS) return e;
  if (key.IsSet()) pangolinKey_ = std::make_unique<PangolinKey>(key);
  return E_SUCCESS;
}

bool ContainerLessClientUpdateImpl::Initialize(const ContainerlessUpdateParams& params,
                                               ContainerlessCanceler* canceler) {
  pathsEqual_ = params_.sourceFolder == params_.installFolder;
  InstallInfoEntry* entry = nullptr;
  if (params.installationInfo)
    entry = params.branch.empty() ? params.installationInfo->FindActiveEntry()
                                  : params.installationInfo->GetEntry(params.branch.c_str());
  if (!entry) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing installation info").Emit();
    return false;
  }
  DownloadUtil::Parameters p;
  p.listener = params.listener;
  p.defaultServers = entry->GetCdnUrls();
  p.eventAnalysis = params.eventAnalysis;
  downloadUtil_ = std::make_unique<DownloadUtil>(p);
  if (!downloadUtil_->downloader()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create downloader").Emit();
    downloadUtil_.reset();
    return false;
  }
  downloader_ = downloadUtil_->downloader();
  pangolinKeyName_ = entry->encryptionKeyName;
  cdnPath_ = entry->cdnPath;
  while (!cdnPath_.empty() && cdnPath_[0] == '/') cdnPath_.erase(0, 1);
  buildConfigKey_ = entry->buildKey;
  cdnConfigKey_ = entry->cdnKey;
  tags_ = entry->tags;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "build %s, cdn %s")
      .AddString(buildConfigKey_.ToHexString().c_str())
      .AddString(cdnConfigKey_.ToHexString().c_str())
      .Emit();
  if (!params.oldBuildConfigKey.IsEmpty())
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "old-build %s")
        .AddString(params.oldBuildConfigKey.ToHexString().c_str())
        .Emit();
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "path %s").AddString(params_.installFolder.c_str()).Emit();
  if (LoadPangolin() != E_SUCCESS) {
    OnError(clupdater::CLU_ENCRYPTION_KEY, "Failed to initialize with the pangolin key - %s", pangolinKeyName_.c_str());
    return false;
  }
  if (!params.keyringText.empty()) {
    if (keyRing_.ParseText(params.keyringText.c_str(), static_cast<int64_t>(params.keyringText.size())) != E_SUCCESS) {
      OnError(clupdater::CLU_KEYRING, "Failed to initialize with the keyring buffer");
      return false;
    }
    hasKeyRing_ = true;
  }
  if (!Report(clupdater::CLU_PHASE_BUILD_CONFIG)) return false;
  if (buildConfigKey_.IsEmpty()) {
    OnError(clupdater::CLU_BUILD_CONFIG, "no build configuration key specified");
    return false;
  }
  if (canceler) {
    canceler_ = canceler;
    canceler->SetDownloader(downloader_);
  }
  // The objects the configurations name (the encoding table's pieces, the install manifest, the
  // archive indices) are asked for in one burst: its connections open while the configurations
  // come in, not a round trip after.
  if (downloader_) downloader_->Preconnect(nullptr, kConnectionsAhead);
  // Both keys are known now: the CDN configuration comes in the same round trip. It is asked for
  // second, the build configuration leading the longer chain (encoding table, install manifest).
  Error e = FetchBuildConfig(buildConfigKey_, buildConfig_, [this] { AskForCdnConfigAhead(); });
  if (canceler) {
    canceler->SetDownloader(nullptr);
    canceler_ = nullptr;
  }
  if (e != E_SUCCESS) {
    OnError(e == E_DATA_ERROR ? clupdater::CLU_ENCRYPTION_KEY : clupdater::CLU_BUILD_CONFIG,
            "Failed to fetch Build config - %s", buildConfigKey_.ToHexString().c_str());
    return false;
  }
  return true;
}

bool ContainerLessClientUpdateImpl::Start() {
  if (!finished_.load()) return true;
  if (worker_.joinable()) worker_.join();
  finished_ = false;
  succeeded_ = false;
  cancelRequested_ = false;
  worker_ = std::thread([this] {
    Error e = Run();
    if (e == E_CANCEL)
      CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Update cancelled.").Emit();
    else if (e != E_SUCCESS)
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Update failed. - %s").AddString(GetErrorName(e)).Emit();
    else
      succeeded_ = true;
    finished_ = true;
  });
  return true;
}

void ContainerLessClientUpdateImpl::Cancel() {
  if (cancelRequested_.exchange(true)) return;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Cancel updating...").Emit();
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelWake_.notify_all();
  }
  if (downloader_) DownloadUtil::Shutdown(downloader_);
}

bool ContainerLessClientUpdateImpl::GetResult(bool* succeeded) {
  if (succeeded) *succeeded = succeeded_.load();
  return !finished_.load();
}

Error ContainerLessClientUpdateImpl::Run() {
  // One update per folder: a second updater waits for nothing and fails.
  FolderLock lock;
  ::mkdir(params_.installFolder.c_str(), 0777);
  if (!lock.Acquire(params_.installFolder)) {
    const int err = lock.FailedWith();
    if (err == EWOULDBLOCK) {
      OnPathError(clupdater::CLU_INSTALL_IO, "Another update is using the folder", params_.installFolder);
      return E_BUSY;
    }
    OnPathError(clupdater::CLU_INSTALL_IO,
                std::string("The install folder cannot be written (") + std::strerror(err) + ")",
                params_.installFolder);
    return err == ENOSPC || err == EDQUOT ? E_DISK_FULL : E_ACCESS_DENIED;
  }
  // What a run cut short left behind is finished or undone first.
  kavo_ContainerlessUpdate::UpdateJournal::Recovery recovery;
  Error e =
      kavo_ContainerlessUpdate::UpdateJournal::Recover(params_.installFolder, &recovery, &params_.oldBuildConfigKey);
  if (e == E_ACCESS_DENIED) {
    // The journal is gone: the next run starts clean once the link is.
    OnPathError(clupdater::CLU_INSTALL_IO,
                "A link in the install folder stood on the way of an unfinished update, whose steps there were "
                "passed over",
                recovery.link.empty() ? params_.installFolder : recovery.link);
    return e;
  }
  if (!recovery.otherFolder.empty()) {
    OnPathError(clupdater::CLU_CLEANUP_REPAIR,
                "The folder holds the journal of an unfinished update of another folder; nothing was changed",
                recovery.otherFolder);
    return e;
  }
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
    return e;
  }
  ::unlink((params_.installFolder + "/" + PostWorkArray::kMarkerName).c_str());
  // The folder holds what the recovery left, whatever the caller thought: its files are the
  // old build's, the obsolete ones among them.
  installedBuild_ = params_.oldBuildConfigKey;
  if (!recovery.build.IsEmpty() && !(recovery.build == installedBuild_)) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Recovery: the folder holds build %s")
        .AddString(recovery.build.ToHexString().c_str())
        .Emit();
    installedBuild_ = recovery.build;
  }
  return RunLocked();
}

Error ContainerLessClientUpdateImpl::RunLocked() {
  if (!Report(clupdater::CLU_PHASE_BUILD_CONFIG) || Cancelled()) return E_CANCEL;
  volatileSources_.clear();
  bool oldBuildFetched = false;
  Error e = FetchConfigs(oldBuildFetched);
  if (e == E_SUCCESS) e = FetchTables(oldBuildFetched);
  if (e != E_SUCCESS) return e;
  PostWorkArray list(params_.sourceFolder, params_.installFolder, params_.useTempForNew, params_.earlyCleanup,
                     params_.reporter);
  // So that a run cut short tells the next one which build the folder holds.
  list.Journal().SetBuilds(buildConfigKey_, installedBuild_);
  // Should the run end without a new build, the caller learns nothing: the folder itself keeps
  // saying which build it holds when that is not the one the caller named.
  if (!installedBuild_.IsEmpty() && !(installedBuild_ == params_.oldBuildConfigKey))
    list.Journal().KeepBuildOnRemoval(installedBuild_);
  e = CollectWork(oldBuildFetched);
  if (e == E_SUCCESS) e = PlanObsoleteRemovals(list);
  if (e != E_SUCCESS) return e;
  return InstallAndCommit(list);
}

Error ContainerLessClientUpdateImpl::FetchConfigs(bool& oldBuildFetched) {
  if (!Report(clupdater::CLU_PHASE_BUILD_CONFIG) || Cancelled()) return E_CANCEL;
  if (buildConfigKey_.IsEmpty()) {
    OnError(clupdater::CLU_BUILD_CONFIG, "no build configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  if (cdnConfigKey_.IsEmpty()) {
    OnError(clupdater::CLU_CDN_CONFIG, "no CDN configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  if (!Report(clupdater::CLU_PHASE_CDN_CONFIG) || Cancelled()) return E_CANCEL;
  // The configuration of the build the folder holds (or, when it cannot be
  // had, of the one the caller named) and the CDN's, side by side.
  const std::vector<Error> e = kavo_ContainerlessUpdate::RunSideBySide(2, 2, [&](size_t i) {
    if (i == 1) return FetchCdnConfig();
    bool fetched = false;
    if (!installedBuild_.IsEmpty()) fetched = FetchBuildConfig(installedBuild_, oldBuildConfig_) == E_SUCCESS;
    if (!fetched && !params_.oldBuildConfigKey.IsEmpty() && !(installedBuild_ == params_.oldBuildConfigKey)) {
      installedBuild_ = params_.oldBuildConfigKey;
      fetched = FetchBuildConfig(installedBuild_, oldBuildConfig_) == E_SUCCESS;
    }
    return fetched ? E_SUCCESS : E_NOT_FOUND;
  });
  oldBuildFetched = e[0] == E_SUCCESS;
  if (e[1] != E_SUCCESS) {
    if (Cancelled()) return E_CANCEL;
    OnError(clupdater::CLU_CDN_CONFIG, "Failed to fetch CDN config - %s", cdnConfigKey_.ToHexString().c_str());
    return E_FAILURE;
  }
  return E_SUCCESS;
}

Error ContainerLessClientUpdateImpl::CollectWork(bool oldBuildFetched) {
  if (!Report(clupdater::CLU_PHASE_WORK_LIST) || Cancelled()) return E_CANCEL;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Update Start: old build config(%s), old IM(%s)")
      .AddString(oldBuildFetched ? installedBuild_.ToHexString().c_str() : "None")
      .AddString(oldInstallManifest_ ? "loaded" : "None")
      .Emit();
  work_ = std::make_unique<ContainerlessWork>(params_.earlyCleanup, true, params_.acceptSizeWhenUncached,
                                              params_.acceptUnchangedEntries);
  work_->patches = patchManifest_.Get();
  work_->oldEncodingTable = oldEncodingTable_.get();
  work_->cancel = &cancelRequested_;
  if (oldInstallManifest_) work_->LoadOldEntryKeys(*oldInstallManifest_);
  kavo_ContainerlessUpdate::HashCacheFile::Load(params_.installFolder);
  Error e = work_->Collect(params_.installFolder, *installManifest_, tags_, false);
  if (e == E_SUCCESS) return E_SUCCESS;
  // Nothing is written for a manifest or query the update cannot follow.
  if (e == E_INVALID_PATH)
    OnRefusedPath("The install manifest");
  else
    OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
            buildConfig_.install[0].ToHexString().c_str());
  return e;
}

Error ContainerLessClientUpdateImpl::RefuseLink(PostWorkArray& list) {
  // Reported once; the rollback leaves the folder as the old build, and a later run (the link
  // gone) starts clean. What it cannot undo through the link stays in the journal.
  const Error undone = list.Finish(false);
  list.Settle();
  if (undone == E_ROLLBACK)
    OnPathError(clupdater::CLU_INSTALL_IO,
                "A link in the install folder stands where the build has a file or folder; nothing was changed",
                list.refusedLink);
  else
    OnPathError(clupdater::CLU_CLEANUP_REPAIR,
                "A link in the install folder stands where the build has a file or folder; what the update had "
                "changed there is not undone and its journal is kept",
                list.refusedLink);
  return E_ACCESS_DENIED;
}

Error ContainerLessClientUpdateImpl::PlanObsoleteRemovals(PostWorkArray& list) {
  // Before anything is moved: the user's files are never deleted with a folder the build replaces.
  const std::string unlisted = UnlistedFileWhereAFileGoes();
  if (!unlisted.empty()) {
    OnPathError(clupdater::CLU_INSTALL_IO,
                "The new build has a file where a folder holds files neither build lists; nothing was changed",
                unlisted);
    return E_IS_DIRECTORY;
  }
  if (!oldInstallManifest_ || !pathsEqual_) return E_SUCCESS;
  const Error e = RemoveObsoleteFiles(list, *oldInstallManifest_);
  if (!list.refusedLink.empty()) return RefuseLink(list);
  if (e == E_INVALID_PATH && !work_->refusedPath.empty()) {
    OnRefusedPath("The install manifest of the previous build");
    list.Finish(false);
    list.Settle();
    return e;
  }
  if (e == E_INVALID_ARGUMENT || e == E_INVALID_PATH) {
    OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
            oldBuildConfig_.install[0].ToHexString().c_str());
    list.Finish(false);
    list.Settle();
    return e;
  }
  if (e == E_SUCCESS) return E_SUCCESS;
  // An obsolete file that cannot be moved aside: as when the commit cannot move one, the update
  // fails and everything is undone, whichever strategy moves files aside when.
  const Error undone = list.Finish(false);
  list.Settle();
  if (e == E_DISK_FULL)
    OnError(clupdater::CLU_INSTALL_DISK_FULL, "Failed to install - error: %s", GetErrorName(e));
  else if (undone == E_ROLLBACK)
    OnError(clupdater::CLU_CLEANUP_ROLLED_BACK, "Failed to cleanup, rollback");
  else
    OnError(clupdater::CLU_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
  return undone == E_ROLLBACK ? E_ROLLBACK : E_FAILURE;
}

Error ContainerLessClientUpdateImpl::InstallAndCommit(PostWorkArray& list) {
  work_->FinishEstimates();
  postWork_ = &list;
  Error installed = InstallEntries(list);
  postWork_ = nullptr;
  if (!list.refusedLink.empty()) return RefuseLink(list);
  // A step that failed for want of space may have reported only that it could not write.
  if (installed == E_IO_ERROR && list.DiskFull()) installed = E_DISK_FULL;
  if (installed != E_SUCCESS && installed != E_CANCEL)
    OnError(InstallErrorCode(installed), "Failed to install - error: %s", GetErrorName(installed));
  Report(clupdater::CLU_PHASE_POST);
  const bool commit = installed == E_SUCCESS || !params_.rollbackOnFailure;
  Error post = list.Finish(commit);
  if (!kavo_ContainerlessUpdate::HashCacheFile::Save(params_.installFolder))
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "Failed to keep the file hashes - %s")
        .AddString(params_.installFolder.c_str())
        .Emit();
  // The caller learns of the new build from the run's success.
  if (installed == E_SUCCESS && commit && post == E_SUCCESS) list.Journal().KeepBuildOnRemoval(Key());
  list.Settle();
  if (installed == E_SUCCESS && commit && post != E_SUCCESS) {
    if (list.DiskFull())
      OnError(clupdater::CLU_INSTALL_DISK_FULL, "Failed to install - error: %s", GetErrorName(E_DISK_FULL));
    else if (post == E_ROLLBACK)
      OnError(clupdater::CLU_CLEANUP_ROLLED_BACK, "Failed to cleanup, rollback");
    else
      OnError(clupdater::CLU_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
  }
  if (params_.reporter) params_.reporter->OnProgress(clupdater::CLU_PHASE_POST, nullptr, {1, 0, 0, 0, 0});
  if (Cancelled()) return E_CANCEL;
  return post;
}

std::unique_ptr<IContainerLessClientUpdate> MakeContainerLessClientUpdate(const ContainerlessUpdateParams& params,
                                                                          ContainerlessCanceler* canceler) {
  auto update = std::make_unique<ContainerLessClientUpdateImpl>(params);
  if (!update->Initialize(params, canceler)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create the Containerless object").Emit();
    return nullptr;
  }
  return update;
}

IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerlessUpdateParams& params,
                                                            ContainerlessCanceler* canceler) {
  return MakeContainerLessClientUpdate(params, canceler).release();
}

int RecoverInstallFolder(const std::string& given, Key* installedBuild) {
  const std::string installFolder = kavo_ContainerlessUpdate::NormalizeFolder(given);
  if (installedBuild) *installedBuild = Key();
  FolderLock lock;
  if (!lock.Acquire(installFolder)) return E_BUSY;
  kavo_ContainerlessUpdate::UpdateJournal::Recovery recovery;
  Error e = kavo_ContainerlessUpdate::UpdateJournal::Recover(installFolder, &recovery);
  if (installedBuild) *installedBuild = recovery.build;
  if (e != E_SUCCESS) return e;
  // The post phase the marker named is finished or undone by now.
  ::unlink((installFolder + "/" + PostWorkArray::kMarkerName).c_str());
  return E_SUCCESS;
}

}  // namespace kavo
