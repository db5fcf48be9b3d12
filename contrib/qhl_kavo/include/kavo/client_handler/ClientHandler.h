#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kavo/Config.h"
#include "kavo/Error.h"
#include "kavo/KeyRing.h"
#include "kavo/QueryHandler.h"
#include "kavo/client_handler/AccessComponent.h"
#include "kavo/client_handler/ArchiveComponent.h"
#include "kavo/client_handler/DownloadComponent.h"
#include "kavo/client_handler/StorageComponent.h"
#include "kavo/client_handler/StreamingComponent.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/patch/PatchConfig.h"
#include "kavo/vfs/VFSFileTree.h"

namespace kavo {

class InstallationInfo;
class MemoryHandler;
class PatchListener;

enum InitializationState : uint32_t {
  INIT_NONE = 0,
  INIT_FETCHING_BUILD_CONFIG = 1,
  INIT_FETCHING_CDN_CONFIG = 2,
  INIT_FETCHING_DOWNLOAD_MANIFEST = 3,
  INIT_FETCHING_ENCODING_TABLE = 4,
  INIT_FETCHING_INSTALLATION_MANIFEST = 5,
  INIT_FETCHING_PATCH_MANIFEST = 6,
  INIT_FETCHING_DATA_INDICES = 7,
  INIT_FETCHING_PATCH_INDICES = 8,
  INIT_CHECKING_RESIDENCY = 9,
  INIT_FETCHING_KEYRING_CONFIG = 10,
  INIT_FETCHING_PATCH_CONFIG = 11,
};
// "NONE" ... "FETCHING_PATCH_CONFIG"; "<invalid>" above 11.
const char* GetInitializationStateName(uint32_t state);

// Progress and error callbacks of an initialisation.
class ClientHandlerReporter {
 public:
  virtual void OnError(const char* /*text*/) {}
  virtual void OnProgress(InitializationState /*state*/, uint64_t /*done*/, uint64_t /*total*/, uint64_t /*extra*/) {}
  virtual void OnFetch(const char* /*name*/, const Key& /*key*/) {}
  // Each archive of the CDN configuration, with its index size (0: not given).
  virtual void OnArchive(const Key& /*archive*/, uint64_t /*indexSize*/) {}
  virtual void OnPatchArchive(const Key& /*archive*/, uint64_t /*indexSize*/) {}
  // True: keep retrying a busy container.
  virtual bool OnBusy(uint32_t /*attempt*/) { return true; }

 protected:
  ~ClientHandlerReporter() = default;
};

struct ClientHandlerParams {
  std::string branch;  // empty: the active entry
  InstallationInfo* installationInfo = nullptr;
  PatchListener* accessObserver = nullptr;
  ClientHandlerReporter* reporter = nullptr;
  std::string basePath;
  std::string keyDirectory;  // of key files for the CDN encryption key
  uint8_t cdnKey[32] = {};
  uint32_t cdnKeyLength = 0;  // 0: no key given directly
  IKeyService* keyRingParent = nullptr;
  Key keyRingKey;                                           // empty: no keyring
  std::shared_ptr<qhl::Downloader> downloader;              // empty: one of the handler's own
  std::shared_ptr<qhl::DownloadListener> downloadListener;  // for a downloader made here
  bool eventAnalysis = false;                               // for a downloader made here
  bool useCache = false;
  bool useAsync = false;
  bool noArchives = false;
  bool localOnly = false;  // no CDN: local storage only
  bool encodingOption = false;
  bool skipEncodingFetch = false;
  bool noPatching = false;
  bool memoryStorage = false;
  bool clearQueryContexts = false;
  uint32_t prePatchMask = 0;     // 1 encoding table, 2 download, 4 install; 7 every patch entry
  uint32_t preDownloadMask = 0;  // 1 encoding table, 2 download, 4 install, 8 patch manifest
  uint64_t patchBufferLimit = 0;
  StreamContentCallback streamingCallback;  // for the asynchronous streamer
  uint16_t busyTimeout = 0;                 // milliseconds
  bool lruEnabled = false;
  uint32_t lruShards = 1;
  uint32_t lruTableSize = 65536;
  uint32_t lruLargeFileSize = 1048576;
  std::string lruDirectory;
  std::string lruBranch;
  MemoryHandler* const* preloadedMemory = nullptr;  // {data, patch, config}
};

// Stops a running initialisation from another thread: the flag is seen at
// the next step, and shutting the attached downloader down ends the download
// that is running.
class InitCancelState {
 public:
  void Cancel();
  bool IsCancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }
  void Attach(const std::shared_ptr<qhl::Downloader>& downloader);
  void Detach();

 private:
  std::mutex mutex_;
  std::shared_ptr<qhl::Downloader> downloader_;
  bool cancelled_ = false;
};

// A program's content client: builds the handler stack of an installed build
// and answers content queries through its top: from local storage and, unless
// local-only, from the CDN.
class ClientHandler final : public IResidentHandler {
 public:
  static ClientHandler* Initialize(const ClientHandlerParams& params, Error* error, InitCancelState* cancel);

  bool CancelInitialize();
  QueryResult Query(const QueryParams& params) override;
  // States of content keys through the encoding table and local storage.
  Error GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) override;

  const Key& GetRootKey() const { return build_.root; }
  const Key& GetBuildConfigKey() const { return buildKey_; }
  const Key& GetCdnConfigKey() const { return cdnKey_; }
  size_t GetBuildConfigText(char* buffer, size_t capacity) const;
  const Key& GetEncodingCKey() const { return build_.encoding[0]; }
  const Key& GetEncodingEKey() const { return build_.encoding[1]; }
  IKeyService* GetKeyService() const { return access_.keyService; }
  IResidentHandler* GetDataStorageHandler() const { return storage_.dataHandler.Get(); }
  IResidentHandler* GetPatchStorageHandler() const { return storage_.patchHandler.Get(); }
  IQueryHandler* GetDataStreamingHandler() const { return streaming_.dataHandler.Get(); }
  IQueryHandler* GetPatchStreamingHandler() const { return streaming_.patchHandler.Get(); }
  // The control of asynchronous streaming; null unless initialised with useAsync.
  AsyncControl* GetAsyncControl() const { return streaming_.asyncControl.get(); }

  // The build's file tree (its "vfs-root" manifest), read through the
  // streaming handlers; E_NOT_FOUND when the build has none.
  Error CreateVFSFileTree(Corvanta::Lock::RefPtr<VFSFileTree>& out, uint64_t options);
  bool HasVFSRoot() const { return !build_.vfsRoot[1].IsEmpty(); }
  // The state of the data container's index (ContainerHandler::GetStorageState);
  // storage in memory has no index and answers E_SUCCESS.
  Error GetStorageState();

 private:
  ClientHandler();
  ~ClientHandler() override;

  Error RunInitialization(const ClientHandlerParams& params, InitCancelState* cancel);
  bool Cancelled(InitCancelState* cancel);
  Error InitDownloadComponent(const ClientHandlerParams& params);
  Error FetchCdnConfig();
  Error InitArchiveComponent(const ClientHandlerParams& params);
  Error PrePatch(const ClientHandlerParams& params);
  Error PrePatchArtifact(const ClientHandlerParams& params, const PatchConfigEntry& entry, InitializationState state);
  Error PreDownload(const ClientHandlerParams& params);
  Error PreDownloadKey(InitializationState state, const Key& key, uint64_t size, bool patch);
  Error InitStorageComponent(const ClientHandlerParams& params);
  Error InitConfigKeys(const ClientHandlerParams& params);
  Error FetchBuildConfig();
  Error FetchKeyRing(const ClientHandlerParams& params);
  Error FetchPatchConfig(const ClientHandlerParams& params);
  Error InitAccessComponent(const ClientHandlerParams& params);
  Error FetchConfig(const char* name, const Key& key, InitializationState state, std::unique_ptr<uint8_t[]>& text,
                    uint64_t& length, const char* reportName);
  void ReportStep(InitializationState state, uint64_t done, uint64_t total, uint64_t extra);
  void ReportError(const char* text);

  // Members are destroyed from the last up: the access stack first, then the
  // components below it, the download utility (joined), and storage last.
  Corvanta::Lock::RefPtr<IQueryHandler> top_;
  ClientHandlerReporter* reporter_ = nullptr;
  std::string branch_;
  StorageComponent storage_;
  std::string basePath_;
  std::unique_ptr<DownloadUtil> downloadUtil_;  // only when no downloader was given
  DownloadComponent download_;                  // stays empty without a CDN
  std::unique_ptr<uint8_t[]> buildText_;
  uint64_t buildLength_ = 0;
  BuildConfig build_;
  Key buildKey_;
  KeyRing keyRing_;
  Key keyRingKey_;
  Key cdnKey_;
  CdnConfig cdn_;
  PatchConfig patchConfig_;
  Key patchConfigKey_;
  ArchiveComponent archive_;  // stays empty without a CDN
  StreamingComponent streaming_;
  AccessComponent access_;
  std::mutex mutex_;
  bool cancelled_ = false;
  bool initialised_ = false;
};

}  // namespace kavo
