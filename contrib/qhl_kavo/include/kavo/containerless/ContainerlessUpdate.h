#pragma once

// The in-place ("containerless") update of one installed product: brings the
// install folder to the build its installation entry names, downloading,
// patching or copying each file beside the old one, then commits or rolls
// back. Crash-safe: the renames of the post phase are journalled in the
// folder and replayed or undone by the next run before anything else.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kavo/Key.h"

namespace qhl {
class Downloader;
class DownloadListener;
}  // namespace qhl

namespace kavo {

class InstallationInfo;

namespace clupdater {
enum ErrorCode : int32_t {
  CLU_ENCRYPTION_KEY = 1,
  CLU_BUILD_CONFIG = 2,
  CLU_CDN_CONFIG = 3,
  CLU_ARCHIVE_GROUP = 4,
  CLU_INSTALL_MANIFEST = 6,
  CLU_ENCODING_TABLE = 7,
  CLU_INSTALL_IO = 8,
  CLU_INSTALL_DOWNLOAD = 9,
  CLU_INSTALL_DATA = 10,
  CLU_CLEANUP_ROLLED_BACK = 11,
  CLU_CLEANUP_REPAIR = 12,
  CLU_KEYRING = 13,
  CLU_INSTALL_CRYPTKEY = 14,
  CLU_INSTALL_TOO_MUCH_DATA = 15,
  CLU_INSTALL_DISK_FULL = 16,
};

// The phases ContainerlessReporter::OnProgress names; the fetch of a
// configuration, table, manifest or index also reports its data under the
// phase it belongs to.
enum Phase : uint32_t {
  CLU_PHASE_BUILD_CONFIG = 1,
  CLU_PHASE_CDN_CONFIG = 2,
  CLU_PHASE_ENCODING_TABLE = 4,
  CLU_PHASE_INSTALL_MANIFEST = 5,
  CLU_PHASE_PATCH_MANIFEST = 6,
  CLU_PHASE_ARCHIVE_INDEX = 7,
  CLU_PHASE_PATCH_ARCHIVE_INDEX = 8,
  CLU_PHASE_WORK_LIST = 9,
  CLU_PHASE_INSTALL = 10,   // an entry installed, or a file of CheckInstalled verified
  CLU_PHASE_DOWNLOAD = 11,  // data of one entry's download
  CLU_PHASE_POST = 12,      // start and end (completed 1) of the commit or rollback
};
}  // namespace clupdater

struct ContainerlessProgress {
  uint64_t completed = 0;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  uint64_t required = 0;
  uint32_t entryNumber = 0;
};

// Why the update refuses a path a build's manifest names.
enum class PathRefusal : int32_t {
  kNone = 0,
  kOutsideFolder,   // absolute, with an empty, "." or ".." component, or a NUL
  kNameTooLong,     // a name longer than the file system takes
  kTooLong,         // too long with the install folder (in a bundle, with its copy's suffix)
  kOwnRecords,      // a name the update keeps its own records under
  kFileOverFolder,  // the build also has a file named like a folder above it
};

// The update's verdict on one manifest path in an install folder, as its
// collection gives it; kFileOverFolder, which takes the whole manifest, aside.
// A caller can so refuse a folder before it starts an update there.
PathRefusal CheckManifestPath(const std::string& installFolder, const std::string& installPath);

// Implemented by the caller. Called on the update's worker thread, and for
// download reports (CLU_PHASE_DOWNLOAD) on the download utility's network thread.
class ContainerlessReporter {
 public:
  virtual ~ContainerlessReporter() = default;
  virtual void OnError(clupdater::ErrorCode code, const char* text) = 0;
  // False asks the update to stop.
  virtual bool OnProgress(uint32_t phase, const char* name, ContainerlessProgress progress) = 0;
  virtual void OnCleanupError(const char* path) = 0;
  // Just before the OnError (CLU_INSTALL_MANIFEST) that reports it: a path of
  // the new or the previous build's manifest that the update refused, and why.
  // That error code also stands for a manifest that could not be fetched, so a
  // caller that tells the two apart listens here.
  virtual void OnPathRefused(const char* /*path*/, PathRefusal /*why*/) {}
};

struct ContainerlessUpdateParams {
  std::string sourceFolder;
  std::string installFolder;
  std::string branch;
  InstallationInfo* installationInfo = nullptr;
  std::string keyFolder;
  std::string keyringText;
  Key oldBuildConfigKey;
  bool useTempForNew = true;
  bool rollbackOnFailure = true;
  bool earlyCleanup = false;
  bool acceptSizeWhenUncached = false;
  bool acceptUnchangedEntries = false;
  bool eventAnalysis = false;
  uint64_t maxDownloadBytes = ~uint64_t{0};
  std::shared_ptr<qhl::DownloadListener> listener;
  ContainerlessReporter* reporter = nullptr;
  // The first pause between two attempts of one download; it doubles per
  // attempt up to 16 times this.
  uint32_t retryPauseMs = 250;
  // A download that receives nothing for this long is cancelled and retried.
  uint32_t stallSeconds = 60;
};

// An external cancellation object a caller may hand to the factory.
class ContainerlessCanceler {
 public:
  void SetDownloader(std::shared_ptr<qhl::Downloader> downloader);
  void Cancel();
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<qhl::Downloader> downloader_;
  std::atomic<bool> cancelled_{false};
};

class IContainerLessClientUpdate {
 public:
  virtual ~IContainerLessClientUpdate() = default;
  virtual bool Start() = 0;
  virtual void Cancel() = 0;
  // True while the worker runs; always writes the success flag.
  virtual bool GetResult(bool* succeeded) = 0;
  virtual bool CheckInstalled() = 0;
  virtual void Stop() = 0;
  virtual qhl::Downloader* GetDownloader() = 0;
};

// Null (logged "failed to create the Containerless object") when the
// initialisation fails.
std::unique_ptr<IContainerLessClientUpdate> MakeContainerLessClientUpdate(const ContainerlessUpdateParams& params,
                                                                          ContainerlessCanceler* canceler);
// The same, for callers of the plain interface, which delete the result.
IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerlessUpdateParams& params,
                                                            ContainerlessCanceler* canceler);

// What a start-up does before it touches an install folder that an update
// may have left: finishes or undoes a journalled post phase, removing only
// what the journal recorded as the update's own (nothing by its name alone),
// whatever the folder is called now. E_BUSY when another update holds the
// folder; E_DATA_ERROR when the journal there was written for another one.
// With `installedBuild`, the build configuration key of the build the folder
// holds afterwards as the journal named it (size 0 when it did not).
int RecoverInstallFolder(const std::string& installFolder, Key* installedBuild = nullptr);

}  // namespace kavo
