/*
 * Checks the files of an install against a build's install manifest and fixes nothing in them. The
 * check fetches build config, encoding table and install manifest in that order, as each is found
 * through the one before, then hashes the collected entries on disk. The entries pass from the
 * first method to the second through work_, so it must be filled before the verification runs. A
 * cancel ends the run early but does not count as a failed check.
 */
#include "kavo/game/containerless/ContainerLessClientUpdateImpl.h"

#include "base/log/crv/Record.h"
#include "kavo/tools/LooseFileCheck.h"

namespace kavo {

using kavo_ContainerlessUpdate::FolderLock;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

}  // namespace

bool ContainerLessClientUpdateImpl::CheckInstalled() {
  Error e = LoadPangolin();
  if (e != E_SUCCESS) {
    OnError(clupdater::CLU_ENCRYPTION_KEY, "Failed to initialize with the pangolin key - %s", pangolinKeyName_.c_str());
    return false;
  }
  if (!Report(clupdater::CLU_PHASE_BUILD_CONFIG) || Cancelled()) return true;
  BuildConfig config;
  bool haveOld = false;
  // An empty old key skips this fetch, and like a failed fetch it leads to buildConfigKey_ below.
  // Whichever config is read decides which build the files are compared with.
  if (!params_.oldBuildConfigKey.IsEmpty()) haveOld = FetchBuildConfig(params_.oldBuildConfigKey, config) == E_SUCCESS;
  if (!haveOld) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Couldn't read the old build config - %s")
        .AddString(params_.oldBuildConfigKey.ToHexString().c_str())
        .Emit();
    if (FetchBuildConfig(buildConfigKey_, config) != E_SUCCESS) {
      if (Cancelled()) return true;
      OnError(clupdater::CLU_BUILD_CONFIG, "Failed to fetch Build config - %s", buildConfigKey_.ToHexString().c_str());
      return false;
    }
  }
  if (!Report(clupdater::CLU_PHASE_ENCODING_TABLE) || Cancelled()) return true;
  std::unique_ptr<EncodingTable> table;
  if (FetchEncodingTable(config, table, checkEncodingHandler_) != E_SUCCESS) {
    if (Cancelled()) return true;
    OnError(clupdater::CLU_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
            config.encoding[1].ToHexString().c_str());
    return false;
  }
  if (!Report(clupdater::CLU_PHASE_INSTALL_MANIFEST) || Cancelled()) return true;
  std::unique_ptr<InstallManifest> manifest;
  if (FetchInstallManifest(config, *table, manifest) != E_SUCCESS) {
    if (Cancelled()) return true;
    OnError(clupdater::CLU_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
            config.install[0].ToHexString().c_str());
    return false;
  }
  work_ = std::make_unique<ContainerlessWork>(params_.earlyCleanup, false, false, false);
  if (work_->Collect(params_.installFolder, *manifest, tags_, false) != E_SUCCESS) return false;
  // Moving the pointer leaves the manifest at its address, so pointers into it held by work_ stay
  // valid during the check.
  installManifest_ = std::move(manifest);
  e = VerifyInstalledFiles();
  return e == E_SUCCESS || e == E_CANCEL;
}

Error ContainerLessClientUpdateImpl::VerifyInstalledFiles() {
  FolderLock lock;
  if (!lock.Acquire(params_.installFolder)) return E_BUSY;
  // Recovery runs under the folder lock and before any hashing, so the files are judged in the
  // state it leaves.
  if (kavo_ContainerlessUpdate::UpdateJournal::Recover(params_.installFolder) != E_SUCCESS) return E_FAILURE;
  ContainerlessWork& w = *work_;
  if (params_.reporter &&
      !params_.reporter->OnProgress(clupdater::CLU_PHASE_INSTALL, nullptr, {0, w.totalBytes, 0, 0, 0}))
    return E_CANCEL;
  // A bad file sets the result without ending the loop, so one run logs every mismatch it reaches.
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
    // Bad files count too: entries of 300 and 200 encoded bytes report 300 with number 1, then 500
    // with number 2.
    done += entry->encodedSize;
    if (params_.reporter && !params_.reporter->OnProgress(clupdater::CLU_PHASE_INSTALL, entry->installPath.c_str(),
                                                          {done, w.totalBytes, 0, 0, ++number}))
      return E_CANCEL;
  }
  return result;
}

}  // namespace kavo
