/*
 * Brings a folder of loose files to the build named by its configuration keys, patching old files
 * where a patch is known and downloading whole files otherwise. Initialize must succeed before
 * Start, which runs Run on a worker thread; Run locks the folder and recovers an interrupted
 * update, then RunLocked fetches configs, archive indices, encoding table and install manifest in
 * that order, since each step needs keys from earlier ones. File changes are recorded in one
 * PostWorkArray, whose Finish commits them or rolls them back. Cancelling sets flags that are
 * polled between steps and shuts the downloader down to break requests in flight. CheckInstalled
 * is a separate path that hashes the installed files instead of installing.
 */
#include "game/containerless/ContainerLessClientUpdateImpl.h"

#include "game/containerless/HashCacheFile.h"
#include "game/containerless/InstalledFileMode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"
#include "kavo/DirectoryTree.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/MemoryBufferHandler.h"
#include "kavo/info/InstallationInfo.h"
#include "kavo/patch/BsPatch.h"
#include "kavo/patch/PatchQuery.h"
#include "kavo/patch/PatchWriteBuffer.h"
#include "kavo/tools/LooseFileCheck.h"

namespace kavo {

using kavo_ContainerlessUpdate::FolderLock;
using kavo_ContainerlessUpdate::PostWorkArray;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

// The record is returned unsent, so callers can chain the arguments for the format and must finish
// with Emit.
crv::log::Record Log(int level, const char* format, const char* channel = kChannel) {
  return crv::log::Record(level, channel, "ContainerlessUpdate", __LINE__, format);
}

// Uses stat, not lstat, so a link to a regular file passes. Missing paths and folders give false.
bool StatFile(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

// Errors without a case of their own, E_DATA_ERROR among them, fall to CLU_INSTALL_DATA. That
// includes E_SUCCESS and E_CANCEL, so the caller has to filter those out first, as RunLocked does.
clupdater::ErrorCode InstallErrorCode(Error e) {
  switch (e) {
    case E_INSUFFICIENT_CAPACITY: return clupdater::CLU_INSTALL_TOO_MUCH_DATA;
    case E_DISK_FULL: return clupdater::CLU_INSTALL_DISK_FULL;
    case E_IO_ERROR: return clupdater::CLU_INSTALL_IO;
    case E_MISSING_CRYPTKEY: return clupdater::CLU_INSTALL_CRYPTKEY;
    case E_NOT_AVAILABLE: return clupdater::CLU_INSTALL_DOWNLOAD;
    default: return clupdater::CLU_INSTALL_DATA;
  }
}

}  // namespace

// Shares its mutex with Cancel, so neither order loses a cancel: one that came before the
// downloader was known is applied here. Passing nullptr detaches the downloader.
void ContainerlessCanceler::SetDownloader(std::shared_ptr<qhl::Downloader> downloader) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloader_ = std::move(downloader);
  if (cancelled_ && downloader_) DownloadUtil::Shutdown(downloader_);
}

// The flag stays set afterwards, so a downloader attached later is shut down by SetDownloader.
void ContainerlessCanceler::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  Log(crv::log::LEVEL_INFO, "Canceler is called.").Emit();
  cancelled_ = true;
  if (downloader_) DownloadUtil::Shutdown(downloader_);
}

ContainerLessClientUpdateImpl::ContainerLessClientUpdateImpl(const ContainerlessUpdateParams& params)
    : params_(params) {}

// Waits for the worker first, because it uses the members released below. Nothing here cancels it,
// so destroying a running update blocks until Run returns.
ContainerLessClientUpdateImpl::~ContainerLessClientUpdateImpl() {
  if (worker_.joinable()) worker_.join();
  ClearProcessCaches();
  GlobalCancelFlag() = false;
  // The work object holds plain pointers to the patch manifest and the old encoding table, so it
  // goes before them.
  work_.reset();
  patchManifest_.Reset();
  downloadUtil_.reset();
}

// The pointer is loaded once into a local, so the null test and the call see the same value even
// if Initialize clears it meanwhile. The canceler counts only while Initialize has it attached;
// later cancels arrive through cancelRequested_.
bool ContainerLessClientUpdateImpl::Cancelled() const {
  ContainerlessCanceler* c = canceler_.load();
  return cancelRequested_.load() || (c && c->IsCancelled());
}

// Messages are cut to 199 characters plus the terminator. The finished text goes to the log as an
// argument of "%s", so a percent sign in a path is not read as a format.
void ContainerLessClientUpdateImpl::OnError(clupdater::ErrorCode code, const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Log(crv::log::LEVEL_ERROR, "%s").AddString(text).Emit();
  if (params_.reporter) params_.reporter->OnError(code, text);
}

// False means the reporter asks to stop, which callers on the update path turn into E_CANCEL.
// Without a reporter the answer is true, so work goes on.
bool ContainerLessClientUpdateImpl::Report(uint32_t phase) {
  return !params_.reporter || params_.reporter->OnProgress(phase, nullptr, ContainerlessProgress{});
}

// Having no key is not an error: an empty key name, or a loaded key that is not set, gives
// E_SUCCESS and leaves pangolinKey_ as it was.
Error ContainerLessClientUpdateImpl::LoadPangolin() {
  if (pangolinKeyName_.empty()) return E_SUCCESS;
  PangolinKey key;
  Error e = LoadPangolinKey(pangolinKeyName_, params_.keyFolder, key);
  if (e != E_SUCCESS) return e;
  if (key.IsSet()) pangolinKey_ = std::make_unique<PangolinKey>(key);
  return E_SUCCESS;
}

// Reads the keys, CDN path and tags from the installation info, creates the downloader and fetches
// the build config. On false the object must not be started; CreateContainerLessClientUpdate
// deletes it.
bool ContainerLessClientUpdateImpl::Initialize(const ContainerlessUpdateParams& params, ContainerlessCanceler* canceler) {
  // The texts are compared, so "/g" and "/g/" count as different folders. Different folders mean
  // that no obsolete files are removed and that unchanged files are copied over.
  pathsEqual_ = params.sourceFolder == params.installFolder;
  InstallInfoEntry* entry = nullptr;
  // Without a branch name the active entry is taken, otherwise the entry of that branch.
  if (params.installationInfo)
    entry = params.branch.empty() ? params.installationInfo->FindActiveEntry()
                                  : params.installationInfo->GetEntry(params.branch.c_str());
  if (!entry) {
    Log(crv::log::LEVEL_ERROR, "missing installation info").Emit();
    return false;
  }
  DownloadUtil::Parameters p;
  p.listener = params.listener;
  p.defaultServers = entry->GetCdnUrls();
  p.eventAnalysis = params.eventAnalysis;
  downloadUtil_ = std::make_unique<DownloadUtil>(p);
  if (!downloadUtil_->downloader()) {
    Log(crv::log::LEVEL_ERROR, "failed to create downloader").Emit();
    downloadUtil_.reset();
    return false;
  }
  downloader_ = downloadUtil_->downloader();
  pangolinKeyName_ = entry->encryptionKeyName;
  // Leading slashes are stripped below, so "//a/b" is kept as "a/b".
  cdnPath_ = entry->cdnPath;
  while (!cdnPath_.empty() && cdnPath_[0] == '/') cdnPath_.erase(0, 1);
  buildConfigKey_ = entry->buildKey;
  cdnConfigKey_ = entry->cdnKey;
  tags_ = entry->tags;
  Log(crv::log::LEVEL_INFO, "build %s, cdn %s")
      .AddString(buildConfigKey_.ToHexString().c_str())
      .AddString(cdnConfigKey_.ToHexString().c_str())
      .Emit();
  if (!params.oldBuildConfigKey.IsEmpty())
    Log(crv::log::LEVEL_INFO, "old-build %s").AddString(params.oldBuildConfigKey.ToHexString().c_str()).Emit();
  Log(crv::log::LEVEL_INFO, "path %s").AddString(params.installFolder.c_str()).Emit();
  if (LoadPangolin() != E_SUCCESS) {
    OnError(clupdater::CLU_ENCRYPTION_KEY, "Failed to initialize with the pangolin key - %s", pangolinKeyName_.c_str());
    return false;
  }
  // The keyring is optional; hasKeyRing_ is set only once the text has parsed.
  if (!params.keyringText.empty()) {
    if (keyRing_.ParseText(params.keyringText.c_str(), static_cast<int64_t>(params.keyringText.size())) !=
        E_SUCCESS) {
      OnError(clupdater::CLU_KEYRING, "Failed to initialize with the keyring buffer");
      return false;
    }
    hasKeyRing_ = true;
  }
  if (!Report(1)) return false;
  if (buildConfigKey_.IsEmpty()) {
    OnError(clupdater::CLU_BUILD_CONFIG, "no build configuration key specified");
    return false;
  }
  // The canceler is attached for this one fetch. If it was already cancelled, SetDownloader shuts
  // the downloader down at once and the fetch fails.
  if (canceler) {
    canceler_ = canceler;
    canceler->SetDownloader(downloader_);
  }
  Error e = FetchBuildConfig(buildConfigKey_, buildConfig_);
  // Detached before the result is looked at, so a failed fetch also leaves no pointer to an object
  // the caller owns.
  if (canceler) {
    canceler->SetDownloader(nullptr);
    canceler_ = nullptr;
  }
  if (e != E_SUCCESS) {
    // E_DATA_ERROR is reported as an encryption key problem. Other failures, including a config
    // that does not parse, are reported as build config errors.
    OnError(e == E_DATA_ERROR ? clupdater::CLU_ENCRYPTION_KEY : clupdater::CLU_BUILD_CONFIG,
            "Failed to fetch Build config - %s", buildConfigKey_.ToHexString().c_str());
    return false;
  }
  return true;
}

// A call while an update is running starts nothing and still returns true. After a finished run
// the same object can be started again.
bool ContainerLessClientUpdateImpl::Start() {
  if (!finished_.load()) return true;
  // A thread that has run to its end is still joinable, and assigning to a joinable std::thread
  // terminates the process.
  if (worker_.joinable()) worker_.join();
  // Cleared before the thread exists, so GetResult reports a running update as soon as Start
  // returns.
  finished_ = false;
  succeeded_ = false;
  cancelRequested_ = false;
  // A cancel of an earlier run must not stop this one.
  GlobalCancelFlag() = false;
  worker_ = std::thread([this] {
    // A cancelled run is logged as information, not as an error, but succeeded_ stays false for it
    // as it does for a failure.
    Error e = Run();
    if (e == E_CANCEL) Log(crv::log::LEVEL_INFO, "Update cancelled.").Emit();
    else if (e != E_SUCCESS) Log(crv::log::LEVEL_ERROR, "Update failed. - %s").AddString(GetErrorName(e)).Emit();
    else succeeded_ = true;
    finished_ = true;
  });
  return true;
}

// The exchange lets the first call do the work; repeated calls return at once until Start clears
// the flag.
void ContainerLessClientUpdateImpl::Cancel() {
  if (cancelRequested_.exchange(true)) return;
  GlobalCancelFlag() = true;
  Log(crv::log::LEVEL_INFO, "Cancel updating...").Emit();
  {
    // Notifying under the mutex means that a waiter which tests the flag under the same mutex
    // cannot miss the wake between its test and its wait.
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelWake_.notify_all();
  }
  if (downloader_) DownloadUtil::Shutdown(downloader_);
}

// The return value tells whether the update is still running, not whether it worked; the outcome
// goes to *succeeded, which may be null.
bool ContainerLessClientUpdateImpl::GetResult(bool* succeeded) {
  if (succeeded) *succeeded = succeeded_.load();
  return !finished_.load();
}

// Fills the caller's config, so the same method serves the new build, the old build and
// CheckInstalled. A download that arrives but does not parse gives E_FAILURE.
Error ContainerLessClientUpdateImpl::FetchBuildConfig(const Key& key, BuildConfig& out) {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error e = DownloadWithRetry(key, key, nullptr, &data, &size, "config", false, 1, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  return out.Parse(reinterpret_cast<const char*>(data.get()), size, key) ? E_SUCCESS : E_FAILURE;
}

Error ContainerLessClientUpdateImpl::FetchCdnConfig() {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  Error e = DownloadWithRetry(cdnConfigKey_, cdnConfigKey_, nullptr, &data, &size, "config", false, 2, nullptr,
                              nullptr);
  if (e != E_SUCCESS) return e;
  // Starts from an empty config, so archive lists from an earlier run cannot mix with the parsed
  // ones.
  cdnConfig_ = CdnConfig();
  cdnConfig_.key = cdnConfigKey_;
  return cdnConfig_.Parse(reinterpret_cast<const char*>(data.get()), size) ? E_SUCCESS : E_FAILURE;
}

// Downloads the ".index" of each archive and joins them into one group that maps a key to an
// archive and a span. The first index that cannot be fetched or loaded ends the whole group.
Error ContainerLessClientUpdateImpl::MakeGroup(bool patch, Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out) {
  const std::vector<Key>& keys = patch ? cdnConfig_.patchArchives : cdnConfig_.archives;
  std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>> indices;
  const uint32_t phase = patch ? 8 : 7;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The count starts at one: three archives report 1 of 3, 2 of 3 and 3 of 3, each before its
    // download.
    if (params_.reporter &&
        !params_.reporter->OnProgress(phase, "", {i + 1, keys.size(), 0, 0, 0}))
      return E_CANCEL;
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    Error e = DownloadWithRetry(keys[i], Key(), nullptr, &data, &size, patch ? "patch" : "data", false, phase,
                                ".index", nullptr);
    if (e != E_SUCCESS) return e;
    Corvanta::Lock::RefPtr<StaticArchiveIndex> index(new StaticArchiveIndex);
    e = index->LoadFromBuffer(data, size, keys[i]);
    if (e != E_SUCCESS) return e;
    indices.push_back(index);
  }
  // The two arrays run in parallel: indices[i] belongs to keys[i]. This holds because the loop
  // never skips an archive.
  return StaticArchiveIndexGroup::Create(out, ".", patch ? cdnConfig_.patchArchiveGroup : cdnConfig_.archiveGroup,
                                         keys.data(), static_cast<uint32_t>(keys.size()), indices.data());
}

// The table is created over the handler by plain pointer, so callers pass a member as handler that
// stays alive as long as the table.
Error ContainerLessClientUpdateImpl::FetchEncodingTable(const BuildConfig& config, std::unique_ptr<EncodingTable>& out,
                                                        Corvanta::Lock::RefPtr<IQueryHandler>& handler) {
  std::unique_ptr<uint8_t[]> data;
  // The size goes in as the one the config states and is used after the download as the length of
  // the buffer.
  uint64_t size = config.encodingSize[0];
  Error e = DownloadWithRetry(config.encoding[1], Key(), nullptr, &data, &size, "data", true, 4, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  handler = Corvanta::Lock::RefPtr<IQueryHandler>(new MemoryBufferHandler(std::move(data), size));
  return EncodingTable::Create(out, handler.Get(), config.encoding[0], config.encoding[1], 0, size, 0);
}

// The config names the manifest by content key, so the encoding table must be loaded first to turn
// it into the encoded key and size for the download. Each entry then gets its own encoded key and
// size from the same table.
Error ContainerLessClientUpdateImpl::FetchInstallManifest(const BuildConfig& config, EncodingTable& table,
                                                          std::unique_ptr<InstallManifest>& out) {
  Key eKey;
  uint32_t count = 0;
  uint64_t eSize = 0;
  Error e = table.GetEKeys(config.install[0], nullptr, &eKey, 1, &count);
  // A lookup can succeed and still return no key, which is treated as not found.
  if (e == E_SUCCESS && count == 0) e = E_NOT_FOUND;
  if (e == E_SUCCESS) e = table.GetESize(eKey, &eSize);
  if (e != E_SUCCESS) return e;
  std::unique_ptr<uint8_t[]> data;
  // Leaves room for the decoded data: an encoded size of 1,000,000 gives 2,065,536. After the
  // download, size is the length passed to the parser.
  uint64_t size = 2 * eSize + 65536;
  e = DownloadWithRetry(eKey, config.install[0], nullptr, &data, &size, "data", true, 5, nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  out = std::make_unique<InstallManifest>();
  if (out->ParseBinary(data.get(), size) == 0) {
    // Callers test the pointer to see whether a manifest was loaded, so a bad one must not stay
    // behind.
    out.reset();
    Log(crv::log::LEVEL_ERROR, "Failed to validate Install manifest").Emit();
    return E_FAILURE;
  }
  // One entry without a key or size does not fail the manifest. It keeps its previous values, and
  // InstallEntry then decides by encodedKey.size and encodedSize whether the file can be fetched
  // as a loose object.
  for (kavo::InstallEntry& entry : out->Entries()) {
    Key k;
    uint32_t n = 0;
    uint64_t s = 0;
    if (table.GetEKeys(entry.contentKey, nullptr, &k, 1, &n) == E_SUCCESS && n > 0 &&
        table.GetESize(k, &s) == E_SUCCESS) {
      entry.encodedKey = k;
      entry.encodedSize = s;
    } else {
      Log(crv::log::LEVEL_WARNING, "Failed to get eKey[%s] or eSize[%d] of %s")
          .AddString(k.ToHexString().c_str())
          .AddUInt64(s)
          .AddString(entry.contentKey.ToHexString().c_str())
          .Emit();
    }
  }
  return E_SUCCESS;
}

// The buffer moves into a handler held as a member, since the manifest is loaded over a plain
// pointer to it. A failure here costs only patches: RunLocked logs a warning and goes on with
// whole files.
Error ContainerLessClientUpdateImpl::FetchPatchManifest() {
  uint64_t size = 0;
  Error e = DownloadWithRetry(buildConfig_.patch[0], Key(), nullptr, &patchManifestData_, &size, "patch", false, 6,
                              nullptr, nullptr);
  if (e != E_SUCCESS) return e;
  patchManifestHandler_ =
      Corvanta::Lock::RefPtr<IQueryHandler>(new MemoryBufferHandler(std::move(patchManifestData_), size));
  ClientPatchManifest* m = ClientPatchManifest::Load(patchManifestHandler_.Get(), buildConfig_.patch[0]);
  if (!m) return E_DATA_ERROR;
  patchManifest_ = Corvanta::Lock::RefPtr<ClientPatchManifest>(m);
  return E_SUCCESS;
}

// Holds the folder lock for the whole run. An install folder that already exists is fine, as the
// result of mkdir is ignored and a real problem shows when the lock is taken.
Error ContainerLessClientUpdateImpl::Run() {
  // One update per folder: a second updater waits for nothing and fails.
  FolderLock lock;
  ::mkdir(params_.installFolder.c_str(), 0777);
  if (!lock.Acquire(params_.installFolder)) {
    OnError(clupdater::CLU_INSTALL_IO, "Another update is using the folder - %s", params_.installFolder.c_str());
    return E_BUSY;
  }
  // What a run cut short left behind is finished or undone first.
  Error e = kavo_ContainerlessUpdate::UpdateJournal::Recover(params_.installFolder);
  if (e == E_ACCESS_DENIED) {
    // The journal is gone: the next run starts clean once the link is.
    OnError(clupdater::CLU_INSTALL_IO,
            "A link in the install folder stood on the way of an unfinished update, whose steps there were passed "
            "over - %s",
            params_.installFolder.c_str());
    return e;
  }
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
    return e;
  }
  ::unlink((params_.installFolder + "/" + PostWorkArray::kMarkerName).c_str());
  // The lock is a local of this method, so it covers the whole call and is released on return.
  return RunLocked();
}

// The CDN config, data archive group, encoding table and install manifest of the new build are
// required, and failing to get one ends the run. The old build's data and the patch data are
// optional; without them more is downloaded whole.
Error ContainerLessClientUpdateImpl::RunLocked() {
  if (!Report(1) || Cancelled()) return E_CANCEL;
  // The object can be started again, and bases found by an earlier run may no longer hold the same
  // content.
  volatileSources_.clear();
  bool oldBuildFetched = false;
  if (!params_.oldBuildConfigKey.IsEmpty())
    oldBuildFetched = FetchBuildConfig(params_.oldBuildConfigKey, oldBuildConfig_) == E_SUCCESS;
  if (!Report(1) || Cancelled()) return E_CANCEL;
  if (buildConfigKey_.IsEmpty()) {
    OnError(clupdater::CLU_BUILD_CONFIG, "no build configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  if (cdnConfigKey_.IsEmpty()) {
    OnError(clupdater::CLU_CDN_CONFIG, "no CDN configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  if (!Report(2) || Cancelled()) return E_CANCEL;
  Error e = FetchCdnConfig();
  if (e != E_SUCCESS) {
    // A downloader that was shut down makes requests fail with ordinary errors, so the cancel is
    // tested before an error is reported. The other fetches below follow the same order.
    if (Cancelled()) return E_CANCEL;
    OnError(clupdater::CLU_CDN_CONFIG, "Failed to fetch CDN config - %s", cdnConfigKey_.ToHexString().c_str());
    return E_FAILURE;
  }
  if (!Report(7) || Cancelled()) return E_CANCEL;
  e = MakeGroup(false, cdnArchiveGroup_);
  if (e == E_CANCEL || Cancelled()) return E_CANCEL;
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_ARCHIVE_GROUP, "Failed to make the CDN Archives group - %s", GetErrorName(e));
    return e;
  }
  Log(crv::log::LEVEL_INFO, "Succeeded to make the CDN Archives group", "Containerless Update").Emit();
  // Patches need an old build to start from, so without one the patch indices are not downloaded.
  if (oldBuildFetched && !cdnConfig_.patchArchives.empty()) {
    if (!Report(8) || Cancelled()) return E_CANCEL;
    Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> group;
    e = MakeGroup(true, group);
    if (e == E_CANCEL) return E_CANCEL;
    if (e != E_SUCCESS) {
      Log(crv::log::LEVEL_WARNING, "Failed to make the Patch Archives group - %s", "Containerless Update")
          .AddString(GetErrorName(e))
          .Emit();
    } else {
      Log(crv::log::LEVEL_INFO, "Succeeded to make the Patch Archives group", "Containerless Update").Emit();
      // Stored only when complete. FetchPatch treats a missing group as not found and asks for the
      // patch as a loose object.
      patchArchiveGroup_ = group;
    }
  }
  if (oldBuildFetched) {
    if (!Report(4) || Cancelled()) return E_CANCEL;
    e = FetchEncodingTable(oldBuildConfig_, oldEncodingTable_, oldEncodingHandler_);
    if (e == E_SUCCESS) {
      if (!Report(5) || Cancelled()) return E_CANCEL;
      // If this fails, the old encoding table is kept, so patching still works; what is lost is
      // the removal of obsolete files, which needs the old manifest.
      e = FetchInstallManifest(oldBuildConfig_, *oldEncodingTable_, oldInstallManifest_);
      if (e != E_SUCCESS)
        Log(crv::log::LEVEL_WARNING, "Failed to fetch Install manifest of the previous build - %s")
            .AddString(oldBuildConfig_.install[0].ToHexString().c_str())
            .Emit();
    } else {
      // InstallEntry tests this pointer before it tries a patch, so clearing it switches to whole
      // downloads.
      oldEncodingTable_.reset();
      Log(crv::log::LEVEL_WARNING, "Failed to fetch Encoding table of the previous build - %s")
          .AddString(oldBuildConfig_.encoding[1].ToHexString().c_str())
          .Emit();
    }
  }
  if (!Report(4) || Cancelled()) return E_CANCEL;
  e = FetchEncodingTable(buildConfig_, encodingTable_, encodingHandler_);
  if (e == E_CANCEL || Cancelled()) return E_CANCEL;
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
            buildConfig_.encoding[1].ToHexString().c_str());
    return e;
  }
  if (!Report(5) || Cancelled()) return E_CANCEL;
  e = FetchInstallManifest(buildConfig_, *encodingTable_, installManifest_);
  if (e == E_CANCEL || Cancelled()) return E_CANCEL;
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
            buildConfig_.install[0].ToHexString().c_str());
    return e;
  }
  // Created before the first change to the folder, so every later step can record its changes for
  // Finish.
  PostWorkArray list(params_.sourceFolder, params_.installFolder, params_.useTempForNew, params_.earlyCleanup,
                     params_.reporter);
  if (!buildConfig_.patch[0].IsEmpty()) {
    if (!Report(6) || Cancelled()) return E_CANCEL;
    e = FetchPatchManifest();
    if (e == E_CANCEL) return E_CANCEL;
    if (e != E_SUCCESS)
      Log(crv::log::LEVEL_WARNING, "Failed to fetch Patch manifest - %s")
          .AddString(buildConfig_.patch[0].ToHexString().c_str())
          .Emit();
  }
  if (!Report(9) || Cancelled()) return E_CANCEL;
  Log(crv::log::LEVEL_INFO, "Update Start: old build config(%s), old IM(%s)")
      .AddString(oldBuildFetched ? params_.oldBuildConfigKey.ToHexString().c_str() : "None")
      .AddString(oldInstallManifest_ ? "loaded" : "None")
      .Emit();
  work_ = std::make_unique<ContainerlessWork>(params_.earlyCleanup, true, params_.acceptSizeWhenUncached,
                                              params_.acceptUnchangedEntries);
  // These are plain pointers to objects the members own, so the members must outlive work_.
  work_->patches = patchManifest_.Get();
  work_->oldEncodingTable = oldEncodingTable_.get();
  if (oldInstallManifest_) work_->LoadOldEntryKeys(*oldInstallManifest_);
  // Known hashes are loaded before files are compared, so IsMD5Cached can find them; the matching
  // Save comes after Finish.
  kavo_ContainerlessUpdate::HashCacheFile::Load(params_.installFolder);
  e = work_->Collect(params_.installFolder, *installManifest_, tags_, false);
  if (e != E_SUCCESS) {
    // Nothing is written for a manifest or query the update cannot follow.
    if (e == E_INVALID_PATH)
      OnError(clupdater::CLU_INSTALL_MANIFEST, "The install manifest names a path the update refuses - '%s': %s",
              work_->refusedPath.c_str(), work_->refusedWhy);
    else
      OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
              buildConfig_.install[0].ToHexString().c_str());
    return e;
  }
  auto refuseLink = [&] {
    // Reported once; the rollback leaves the folder as the old build, and a later run (the link
    // gone) starts clean.
    OnError(clupdater::CLU_INSTALL_IO,
            "A link in the install folder stands where the build has a file or folder; nothing was changed - %s",
            list.refusedLink.c_str());
    list.Finish(false);
    return E_ACCESS_DENIED;
  };
  // Obsolete files are removed only when the update works in place. With separate folders the
  // source folder keeps its old files, and the install folder receives only those of the new
  // build.
  if (oldInstallManifest_ && pathsEqual_) {
    e = RemoveObsoleteFiles(list, *oldInstallManifest_);
    // A refused link is tested before the error code, so it gets its own message instead of a
    // manifest error.
    if (!list.refusedLink.empty()) return refuseLink();
    if (e == E_INVALID_PATH && !work_->refusedPath.empty()) {
      OnError(clupdater::CLU_INSTALL_MANIFEST,
              "The install manifest of the previous build names a path the update refuses - '%s': %s",
              work_->refusedPath.c_str(), work_->refusedWhy);
      list.Finish(false);
      return e;
    }
    if (e == E_INVALID_ARGUMENT || e == E_INVALID_PATH) {
      OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
              oldBuildConfig_.install[0].ToHexString().c_str());
      list.Finish(false);
      return e;
    }
  }
  // Comes after RemoveObsoleteFiles, which still adds to obsoleteBytes and bundlesToRebuild.
  work_->FinishEstimates();
  // Points at a local of this method, so it is cleared again as soon as InstallEntries returns.
  postWork_ = &list;
  Error installed = InstallEntries(list);
  postWork_ = nullptr;
  if (!list.refusedLink.empty()) return refuseLink();
  // A cancel is the user's choice and is not reported as an error.
  if (installed != E_SUCCESS && installed != E_CANCEL)
    OnError(InstallErrorCode(installed), "Failed to install - error: %s", GetErrorName(installed));
  Report(12);
  // A failed or cancelled install is still committed when rollbackOnFailure is off, which keeps
  // the files finished so far. When it is on, Finish gets false and undoes them.
  const bool commit = installed == E_SUCCESS || !params_.rollbackOnFailure;
  Error post = list.Finish(commit);
  if (!kavo_ContainerlessUpdate::HashCacheFile::Save(params_.installFolder))
    Log(crv::log::LEVEL_WARNING, "Failed to keep the file hashes - %s").AddString(params_.installFolder.c_str()).Emit();
  // A cleanup failure is reported only after a good install, so a failed install does not produce
  // a second error.
  if (installed == E_SUCCESS && commit && post != E_SUCCESS) {
    if (post == E_ROLLBACK) OnError(clupdater::CLU_CLEANUP_ROLLED_BACK, "Failed to cleanup, rollback");
    else OnError(clupdater::CLU_CLEANUP_REPAIR, "Failed to cleanup, need to run 'Repair'");
  }
  // The answer is ignored, since the changes are already committed or undone and there is nothing
  // left to stop.
  if (params_.reporter) params_.reporter->OnProgress(12, nullptr, {1, 0, 0, 0, 0});
  if (Cancelled()) return E_CANCEL;
  return post;
}

// Records the removal of files that the old manifest has and the new one lacks: with old files a,
// b, c and wanted files b, c, d, only a goes. Afterwards it looks for volatile files that can
// serve as patch bases. Needs work_ to be collected first, as its entries are the wanted files.
Error ContainerLessClientUpdateImpl::RemoveObsoleteFiles(PostWorkArray& list, InstallManifest& oldManifest) {
  ContainerlessWork old(params_.earlyCleanup, false, false, false);
  Error e = old.Collect(params_.sourceFolder, oldManifest, tags_, true);
  if (e != E_SUCCESS) {
    // The local work object ends with this method, while the caller builds its message from work_.
    work_->refusedPath = old.refusedPath;
    work_->refusedWhy = old.refusedWhy;
    return e;
  }
  // Positions are kept in full width: no limit on the number of entries.
  // Where the file system folds letter case, an old path that differs from
  // a wanted one only in case names the same file and must stay.
  const bool caseSensitive = IsFileSystemCaseSensitive(params_.sourceFolder);
  std::set<std::string> wanted;
  for (const kavo::InstallEntry* entry : work_->entries) wanted.insert(FileSystemName(entry->installPath, caseSensitive));
  std::set<std::string> seen;
  for (const kavo::InstallEntry* entry : old.entries) {
    const std::string name = FileSystemName(entry->installPath, caseSensitive);
    // The second test skips a path listed twice, so one file is not recorded or counted a second
    // time.
    if (wanted.count(name) || !seen.insert(name).second) continue;
    const std::string path = SafeJoin(params_.sourceFolder, entry->installPath);
    struct stat st;
    // An empty path is one that SafeJoin would not build. lstat looks at a link itself, so a link
    // whose target is gone is still found.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) continue;
    // The old build had a file here; a folder in its place is the new build's (or the user's).
    if (S_ISDIR(st.st_mode)) continue;
    const size_t bundleEnd = BundleEnd(entry->installPath);
    // Removing a file changes its bundle, so the bundle is marked for rebuilding. The cut keeps
    // the folder, a slash and the bundle part: with "/g" and "X.app/a", where bundleEnd is 5, the
    // first 2 + 1 + 5 = 8 characters are "/g/X.app".
    if (bundleEnd != std::string::npos)
      work_->bundlesToRebuild.insert(path.substr(0, params_.sourceFolder.size() + 1 + bundleEnd));
    // An empty new path records an old file that goes without a replacement.
    e = list.AddPath(path, "", false);
    if (e != E_SUCCESS) return e;
    work_->obsoleteBytes += static_cast<uint64_t>(st.st_size);
  }
  // Files the query keeps only through "Volatile" stay; one whose content the
  // old build knows may be a patch base.
  if (!oldManifest.GetTags().FindTag("Volatile") || !oldEncodingTable_) return E_SUCCESS;
  // Collected with the last argument false where the first pass used true, so it also holds the
  // volatile files. What is in this set but not in the first is what the loop below looks at.
  ContainerlessWork all(params_.earlyCleanup, false, false, false);
  // Losing the extra patch bases only means larger downloads, so a failure here does not fail the
  // update.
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
        ComputeCachedFileMD5(path.c_str(), st, md5) != E_SUCCESS)
      continue;
    // Patches name their base by encoded key, so the hash of the file on disk is translated
    // through the old table. A file changed since the old build has no match and is skipped.
    if (oldEncodingTable_->GetEKeys(md5, nullptr, &eKey, 1, &count) != E_SUCCESS || count == 0) continue;
    // Two files with the same encoded key overwrite each other here, which does no harm because
    // either serves as the base.
    volatileSources_[eKey] = VolatileSource{md5, path};
  }
  return E_SUCCESS;
}

// Brings one file up to date or prepares its fetch. E_EXISTS means it was already right, E_SUCCESS
// that it is done, and E_ASYNC that deferred is filled and the caller must complete it. Other
// values are errors.
Error ContainerLessClientUpdateImpl::InstallEntry(kavo::InstallEntry& entry, PostWorkArray& list,
                                                  uint64_t& fetchedBytes, uint64_t& unplannedBytes,
                                                  PendingFetch& deferred) {
  std::string target = SafeJoin(params_.installFolder, entry.installPath);
  const std::string source = SafeJoin(params_.sourceFolder, entry.installPath);
  // Both paths are checked before anything below opens or stats them, because StatFile would
  // follow a link out of the folder.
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
    // Accepting a file by size is for files without a cached hash; where a hash is known, it is
    // compared even if the option is on.
    const bool quick = params_.acceptSizeWhenUncached && !IsMD5Cached(target.c_str(), st);
    if (work_->FileUpToDate(st, target.c_str(), entry, quick)) {
      // In place and correct, so nothing is left to do. In a bundle being rebuilt, the file must
      // still be copied, or the new bundle would lack it.
      if (!redirected) return E_EXISTS;
      kavo_ContainerlessUpdate::FsStep("copy", redirectedPath.c_str());
      // Synced like every file the commit renames into place: the copy replaces the original.
      if (!CopyFile(target.c_str(), redirectedPath.c_str()) || !kavo_ContainerlessUpdate::SyncPath(redirectedPath))
        return E_FAILURE;
      kavo::SetInstalledFileMode(redirectedPath);
      r = list.AddPath("", redirectedPath, false);
      return r != E_SUCCESS ? r : E_EXISTS;
    }
  }
  // The check above had to look at the installed file; from here on everything is written to the
  // redirected path.
  if (redirected) target = redirectedPath;
  if (IsSizeAccepted(entry.installPath)) {
    // The file turned out to need a fetch after all, so its size joins the total now: a total of
    // 500 with an encoded size of 40 becomes 540.
    work_->totalBytes += entry.encodedSize;
    if (params_.reporter)
      params_.reporter->OnProgress(10, "", {work_->presentBytes, work_->totalBytes, work_->transferredBytes, 0,
                                            work_->entryCounter});
  }
  // An empty path could pass the steps above because each of them tests for it, but nothing can be
  // written to it.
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
    // Other results mean that no patch could be used, and the code goes on to the whole file.
    if (r == E_SUCCESS || r == E_ASYNC) return r;
    // Without this test, a patch stopped by a cancel would start a full download.
    if (Cancelled()) return E_CANCEL;
  }
  // The data is written under a temporary name, so an incomplete file does not appear under its
  // final one.
  const std::string temp = kavo_ContainerlessUpdate::MakeTempName(target);
  // Durable before its request is issued, with the notes of the requests issued with it.
  if (!list.NoteNewFileLater(temp)) return E_IO_ERROR;
  Corvanta::Lock::RefPtr<FileBufferHandler> file(new FileBufferHandler(temp, false, 0, false));
  file->ConfineTo(params_.installFolder);
  kavo_ContainerlessUpdate::FsStep("create", temp.c_str());
  deferred.entry = &entry;
  deferred.source = source;
  deferred.target = target;
  deferred.temp = temp;
  deferred.file = file;
  deferred.redirected = redirected;
  // Bytes spent on a patch that failed are carried along, so the progress still counts them.
  deferred.fetched = fetchedBytes;
  deferred.unplanned = unplannedBytes;
  r = LocateInArchives(entry, deferred.urlKey, deferred.span);
  deferred.inArchive = r == E_SUCCESS;
  // A file in no archive is fetched as a loose object under its encoded key, which needs a full
  // 16-byte key and a known size. inArchive is already false at this point.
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
  // Reached when the archive lookup fails for a reason other than not found. The file is closed
  // before it is removed, and the removal goes through BeneathFolder to stay inside the install
  // folder.
  file->CloseFile(true);
  BeneathFolder(params_.installFolder).Remove(temp);
  Log(crv::log::LEVEL_ERROR, "Failed to fetch file - %s, CKey: %s")
      .AddString(entry.installPath.c_str())
      .AddString(entry.contentKey.ToHexString().c_str())
      .Emit();
  return r;
}

// Fetches one file at once instead of deferring it, writing straight to the given handler. The
// expected size is the decoded contentSize; E_NOT_FOUND tells the caller that no archive holds the
// file.
Error ContainerLessClientUpdateImpl::FetchFromArchives(const kavo::InstallEntry& entry, FileBufferHandler& file) {
  FileSpan span;
  Key archive;
  Error e = LocateInArchives(entry, archive, span);
  if (e != E_SUCCESS) return e;
  uint64_t size = entry.contentSize;
  return DownloadWithRetry(archive, entry.contentKey, &file, nullptr, &size, "data", true, 11, nullptr, &span, &entry);
}

// Tries three sources in order: a patch fetched ahead, its span in a patch archive, and a loose
// object named by the patch key.
Error ContainerLessClientUpdateImpl::FetchPatch(const Key& patchKey, uint64_t patchSize, std::unique_ptr<uint8_t[]>& out) {
  if (TakePrefetchedPatch(patchKey, patchSize, out)) return E_SUCCESS;
  FileSpan span;
  Key archive;
  Error e = patchArchiveGroup_ ? patchArchiveGroup_->Find(span, &archive, patchKey) : E_NOT_FOUND;
  uint64_t size = 0;
  if (e == E_SUCCESS)
    return DownloadWithRetry(archive, patchKey, nullptr, &out, &size, "patch", false, 11, nullptr, &span);
  // Only a missing entry leads to the loose object; a failing lookup is passed on.
  if (e != E_NOT_FOUND) return e;
  // The span covers the whole object: a patchSize of 5000 asks for bytes 0 to 4999.
  FileSpan whole{0, patchSize};
  return DownloadWithRetry(patchKey, patchKey, nullptr, &out, &size, "patch", false, 11, nullptr, &whole);
}

// Identifies the base by hashing it, looks for a patch from that content to the wanted one and
// applies it into a temporary file. Success comes back as E_ASYNC, with deferred holding the
// finished file for placement in order.
Error ContainerLessClientUpdateImpl::PatchEntry(const std::string& target, const std::string& source,
                                                const std::string& base, kavo::InstallEntry& entry,
                                                PostWorkArray& list, uint64_t& fetchedBytes, uint64_t& unplannedBytes,
                                                bool redirected, PendingFetch& deferred) {
  struct stat st;
  if (!StatFile(base, st)) return E_NOT_FOUND;
  Key md5;
  Error e = ComputeCachedFileMD5(base.c_str(), st, md5);
  if (e != E_SUCCESS) return e;
  if (md5 == entry.contentKey) {
    // The base already has the wanted content. It must be copied unless it is the very file at the
    // target, which requires equal folders, no redirection and the base being the source.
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
  // The result is tested further down, so a failed download and a failed patch share the same
  // cleanup and byte accounting.
  e = FetchPatch(patchKey, patchSize, patch);
  const std::string temp = kavo_ContainerlessUpdate::MakeTempName(target);
  // Noted before the file is created, so an interrupted run leaves no temporary file that the list
  // does not know.
  if (!list.NoteNewFile(temp)) return E_IO_ERROR;
  Corvanta::Lock::RefPtr<FileBufferHandler> output(new FileBufferHandler(temp, false, entry.contentSize, false));
  output->ConfineTo(params_.installFolder);
  if (e == E_SUCCESS) {
    fetchedBytes += patchSize;
    Corvanta::Lock::RefPtr<FileBufferHandler> baseFile(new FileBufferHandler(base, true, 0, false));
    Corvanta::Lock::RefPtr<MemoryBufferHandler> patchData(new MemoryBufferHandler(std::move(patch), patchSize));
    // The queries take plain pointers, so both handlers must live until BsPatch has returned.
    PatchQuery baseQuery(baseFile.Get(), md5, 0);
    PatchQuery patchQuery(patchData.Get(), patchKey, 0);
    PatchWriteBuffer writer(output.Get(), entry.contentKey);
    // Turned on before the first write, because the digest has to cover the whole output.
    writer.EnableDigest();
    kavo_ContainerlessUpdate::FsStep("create", temp.c_str());
    QueryResult q = BsPatch(baseQuery, patchQuery, writer, 16384, 16384,
                            {static_cast<uint64_t>(st.st_size), entry.contentSize});
    baseFile->CloseFile(false);
    e = static_cast<Error>(q.error);
    // Buffered output must reach the file before the digest and position are compared.
    if (e == E_SUCCESS) e = writer.Flush();
    // The patched file must be the entry's content before it takes a name of the build.
    uint8_t digest[16];
    if (e == E_SUCCESS && (!writer.Digest(digest) || entry.contentKey.size < 16 ||
                           std::memcmp(digest, entry.contentKey.bytes, 16) != 0 ||
                           writer.Position() != entry.contentSize)) {
      Log(crv::log::LEVEL_WARNING, "The patched file differs from its key - %s")
          .AddString(entry.installPath.c_str())
          .Emit();
      e = E_DATA_ERROR;
    }
    if (e == E_SUCCESS) {
      // Placed in entry order after the fetches before it; flushed meanwhile.
      output->CloseFile(false);
      deferred.entry = &entry;
      deferred.source = source;
      deferred.target = target;
      deferred.temp = temp;
      deferred.file = output;
      deferred.wholeFile = false;
      deferred.redirected = redirected;
      // The content is already complete and checked, so the deferred entry carries success and has
      // nothing left to download.
      deferred.result = E_SUCCESS;
      deferred.fetched = fetchedBytes;
      deferred.unplanned = IsSizeAccepted(entry.installPath) ? fetchedBytes : 0;
      // The flusher can start on the file now because it was closed just above.
      if (flusher_) flusher_->Submit(temp);
      return E_ASYNC;
    }
    if (e != E_SUCCESS)
      Log(crv::log::LEVEL_WARNING, "Failed to patch file - %s, CKey: %s, PatchKey: %s")
          .AddString(entry.installPath.c_str())
          .AddString(entry.contentKey.ToHexString().c_str())
          .AddString(patchKey.ToHexString().c_str())
          .Emit();
  }
  if (e != E_SUCCESS) {
    output->CloseFile(true);
    BeneathFolder(params_.installFolder).Remove(temp);
  }
  // Bytes the estimate did not foresee. With an encoded size of 1000 and a patch of 200, a failed
  // patch download adds 800, the difference to the whole file; a patch that arrived but did not
  // apply adds 1000, as its 200 are spent. The minimum keeps the unsigned result from wrapping: a
  // patch of 1500 gives 0. Files accepted by size count their fetched bytes, plus the whole file
  // after a failure.
  if (IsSizeAccepted(entry.installPath)) unplannedBytes = fetchedBytes + (e != E_SUCCESS ? entry.encodedSize : 0);
  else if (e != E_SUCCESS) unplannedBytes = fetchedBytes == 0 ? entry.encodedSize - std::min(entry.encodedSize, patchSize)
                                                              : entry.encodedSize;
  return e;
}

// Checks the folder against the old build if its config can be fetched, otherwise against the new
// one. A cancel returns true, so false stands for a real failure.
bool ContainerLessClientUpdateImpl::CheckInstalled() {
  Error e = LoadPangolin();
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_ENCRYPTION_KEY, "Failed to initialize with the pangolin key - %s", pangolinKeyName_.c_str());
    return false;
  }
  if (!Report(1) || Cancelled()) return true;
  BuildConfig config;
  bool haveOld = false;
  if (!params_.oldBuildConfigKey.IsEmpty()) haveOld = FetchBuildConfig(params_.oldBuildConfigKey, config) == E_SUCCESS;
  if (!haveOld) {
    Log(crv::log::LEVEL_INFO, "Couldn't read the old build config - %s")
        .AddString(params_.oldBuildConfigKey.ToHexString().c_str())
        .Emit();
    if (FetchBuildConfig(buildConfigKey_, config) != E_SUCCESS) {
      if (Cancelled()) return true;
      OnError(clupdater::CLU_BUILD_CONFIG, "Failed to fetch Build config - %s", buildConfigKey_.ToHexString().c_str());
      return false;
    }
  }
  if (!Report(4) || Cancelled()) return true;
  std::unique_ptr<EncodingTable> table;
  // Uses its own handler member, so the bytes behind the update's encoding table are not replaced.
  if (FetchEncodingTable(config, table, checkEncodingHandler_) != E_SUCCESS) {
    if (Cancelled()) return true;
    OnError(clupdater::CLU_ENCODING_TABLE, "Failed to fetch Encoding table - %s", config.encoding[1].ToHexString().c_str());
    return false;
  }
  if (!Report(5) || Cancelled()) return true;
  std::unique_ptr<InstallManifest> manifest;
  if (FetchInstallManifest(config, *table, manifest) != E_SUCCESS) {
    if (Cancelled()) return true;
    OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
            config.install[0].ToHexString().c_str());
    return false;
  }
  work_ = std::make_unique<ContainerlessWork>(params_.earlyCleanup, false, false, false);
  if (work_->Collect(params_.installFolder, *manifest, tags_, false) != E_SUCCESS) return false;
  // The entries in work_ point into this manifest, so it is kept as a member while the files are
  // verified. Moving the unique_ptr leaves the manifest at its address.
  installManifest_ = std::move(manifest);
  e = VerifyInstalledFiles();
  return e == E_SUCCESS || e == E_CANCEL;
}

// Takes the folder lock and recovers an unfinished update first, so that half-installed files are
// not judged. A bad file does not end the loop: all files are checked and logged, and E_FAILURE is
// returned at the end.
Error ContainerLessClientUpdateImpl::VerifyInstalledFiles() {
  FolderLock lock;
  if (!lock.Acquire(params_.installFolder)) return E_BUSY;
  if (kavo_ContainerlessUpdate::UpdateJournal::Recover(params_.installFolder) != E_SUCCESS) return E_FAILURE;
  ContainerlessWork& w = *work_;
  if (params_.reporter && !params_.reporter->OnProgress(10, nullptr, {0, w.totalBytes, 0, 0, 0})) return E_CANCEL;
  Error result = E_SUCCESS;
  uint64_t done = 0;
  uint32_t number = 0;
  for (const kavo::InstallEntry* entry : w.entries) {
    if (Cancelled()) return E_CANCEL;
    const std::string path = SafeJoin(params_.installFolder, entry->installPath);
    ReportStatus status = CheckFileHash(path.c_str(), *entry);
    if (status != RS_OK) {
      LogCheckResult(path.c_str(), *entry, status);
      result = E_FAILURE;
    }
    HashCheckReport(path.c_str(), *entry, status);
    // Bad files count too, so the progress reflects entries checked, not entries found correct.
    done += entry->encodedSize;
    if (params_.reporter &&
        !params_.reporter->OnProgress(10, entry->installPath.c_str(), {done, w.totalBytes, 0, 0, ++number}))
      return E_CANCEL;
  }
  return result;
}

// The caller owns the returned object and gets nullptr when Initialize fails. Deleting it in that
// case does not wait, as no worker was started.
IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerlessUpdateParams& params,
                                                             ContainerlessCanceler* canceler) {
  auto* update = new ContainerLessClientUpdateImpl(params);
  if (!update->Initialize(params, canceler)) {
    Log(crv::log::LEVEL_ERROR, "failed to create the Containerless object").Emit();
    delete update;
    return nullptr;
  }
  return update;
}

// Finishes or undoes an interrupted update without starting a new one. Returns an Error value as
// int, E_BUSY when another holder has the folder; the marker is removed only after a successful
// recovery.
int RecoverInstallFolder(const std::string& installFolder) {
  FolderLock lock;
  if (!lock.Acquire(installFolder)) return E_BUSY;
  Error e = kavo_ContainerlessUpdate::UpdateJournal::Recover(installFolder);
  if (e != E_SUCCESS) return e;
  // The post phase the marker named is finished or undone by now.
  ::unlink((installFolder + "/" + PostWorkArray::kMarkerName).c_str());
  return E_SUCCESS;
}

}  // namespace kavo
