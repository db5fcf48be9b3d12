/*
 * Brings a client's storage stack up from its installation information and then answers reads
 * through it. Initialize makes whole runs, each on a fresh handler, until one succeeds or it gives
 * up. Within a run the order matters: the config handler fetches the configurations, these decide
 * which archives and patches are set up, and streaming and access are built on top. A cancellation
 * sets a flag and shuts the downloader down, and the run notices at its next check. Once running,
 * Query leaves a repair marker after certain errors, and that marker makes the next Initialize
 * refuse the folder.
 */
#include "kavo/client_handler/ClientHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/Record.h"
#include "kavo/Path.h"
#include "kavo/client_handler/HandlerFactory.h"
#include "kavo/client_handler/MemoryHandler.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/download/DownloadHandler.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/encoding/QueryContext.h"
#include "kavo/info/InstallationInfo.h"

namespace kavo {
namespace {

using Corvanta::Lock::RefPtr;

constexpr const char* kChannel = "ClientHandler";
constexpr uint32_t kAttempts = 3;
// Re-reads of a pre-downloaded object that does not match its key.
constexpr int kRereads = 2;
// Whole objects in memory are addressed in 32 bits, as the streaming handler's.
constexpr uint64_t kMaxPreDownload = UINT32_MAX;

// A name's position is the number of its state, so this order has to follow InitializationState; a
// number past the end gives "<invalid>".
const char* const kStateNames[] = {
    "NONE",
    "FETCHING_BUILD_CONFIG",
    "FETCHING_CDN_CONFIG",
    "FETCHING_DOWNLOAD_MANIFEST",
    "FETCHING_ENCODING_TABLE",
    "FETCHING_INSTALLATION_MANIFEST",
    "FETCHING_PATCH_MANIFEST",
    "FETCHING_DATA_INDICES",
    "FETCHING_PATCH_INDICES",
    "CHECKING_RESIDENCY",
    "FETCHING_KEYRING_CONFIG",
    "FETCHING_PATCH_CONFIG",
};

// The pre-download's manifest lookups log on a channel of their own, whose
// name log readers match as it is written.
void LookupFailed(const char* format, const Key& key, Error e,
                  crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  // The format has to take two strings, the key and then the error. The default argument is
  // evaluated at the call, so the record can carry the caller's place instead of this one.
  crv::log::Record r(crv::log::LEVEL_ERROR, "ClienHandler", format, where);
  r.AddString(key.ToHexString().c_str());
  AddErrorToLog(r, e).Emit();
}

// An empty branch is asked for as null. installationInfo must not be null, which Initialize checks
// first; the result may be null, and both callers test for that.
InstallInfoEntry* EntryOf(const ClientHandlerParams& params) {
  return params.installationInfo->FindBranch(params.branch.empty() ? nullptr : params.branch.c_str());
}

// Reports the archive component's steps as the index-fetching states.
class IndicesReporter : public ArchiveComponentReporter {
 public:
  explicit IndicesReporter(ClientHandlerReporter* reporter) : reporter_(reporter) {}
  void OnStep(bool patch, uint64_t done, uint64_t total) override {
    CRV_LOG(crv::log::LEVEL_DEBUG, kChannel, "Initialization step for StaticArchiveHandler(%s) - %d/%d")
        .AddString(patch ? "Patch" : "Data")
        .AddUInt64(done)
        .AddUInt64(total)
        .Emit();
    if (reporter_)
      reporter_->OnProgress(patch ? INIT_FETCHING_PATCH_INDICES : INIT_FETCHING_DATA_INDICES, done, total, 0);
  }

 private:
  ClientHandlerReporter* reporter_;
};

}  // namespace

const char* GetInitializationStateName(uint32_t state) {
  return state < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[state] : "<invalid>";
}

// The flag is set even when no downloader is attached yet, so an early cancellation is not lost:
// Attach finds it. The copied pointer keeps the downloader alive during the shut-down, even if
// Detach runs meanwhile.
void InitCancelState::Cancel() {
  std::shared_ptr<qhl::Downloader> downloader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    downloader = downloader_;
  }
  // Outside the lock: the shut-down waits for the network thread.
  if (downloader) DownloadUtil::Shutdown(downloader);
}

void InitCancelState::Attach(const std::shared_ptr<qhl::Downloader>& downloader) {
  bool shut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloader_ = downloader;
    // Flag and pointer change under one mutex, so whichever of Cancel and Attach comes second sees
    // what the first did and shuts down. The pointer is null in a local-only run, which has
    // nothing to shut.
    shut = cancelled_ && downloader_;
  }
  if (shut) DownloadUtil::Shutdown(downloader);
}

void InitCancelState::Detach() {
  // From here on Cancel no longer reaches the downloader, so a finished handler keeps its own. The
  // flag is not cleared: a later run with the same state still ends as cancelled.
  std::lock_guard<std::mutex> lock(mutex_);
  downloader_.reset();
}

ClientHandler::ClientHandler() : IResidentHandler(1) {}

ClientHandler::~ClientHandler() = default;

// Returns a handler that the caller owns, or null with the reason in error if that is given.
// Nothing is retried for a missing installation information or a repair marker, since both are
// checked before the loop.
ClientHandler* ClientHandler::Initialize(const ClientHandlerParams& params, Error* error, InitCancelState* cancel) {
  auto fail = [error](Error e) -> ClientHandler* {
    if (error) *error = e;
    return nullptr;
  };
  if (!params.installationInfo) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing installation information").Emit();
    return fail(E_INVALID_ARGUMENT);
  }
  if (HasRepairMarker(params.basePath.c_str(), nullptr)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "repair marker detected in '%s'")
        .AddString(params.basePath.c_str())
        .Emit();
    return fail(E_FAILURE);
  }
  const auto start = std::chrono::steady_clock::now();
  int pause = 10;
  Error last = E_SUCCESS;
  for (uint32_t attempt = 0;; ++attempt) {
    // Busy runs are not limited by kAttempts, but they do count: after three busy runs, the first
    // failure of another kind ends the loop at once.
    if (attempt >= kAttempts && last != E_BUSY) return fail(last);
    auto* handler = new ClientHandler();
    last = handler->RunInitialization(params, cancel);
    if (last == E_SUCCESS) {
      // A marker found at the start was refused above, so this clears one that turned up while the
      // attempts ran and would block the next start.
      RemoveRepairMarker(params.basePath.c_str());
      if (error) *error = E_SUCCESS;
      return handler;
    }
    // A failed run leaves its components half built, so the handler is dropped whole and the next
    // attempt starts from an empty one.
    handler->Release();
    if (last == E_CANCEL) return fail(E_CANCEL);
    if (last == E_BUSY) {
      if (params.reporter && !params.reporter->OnBusy(attempt)) {
        CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Initialization has been cancelled by the busy-callback").Emit();
        return fail(E_BUSY);
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // The time counts in milliseconds from the first attempt, over all of them and their pauses.
      // It is looked at after a busy run has ended, so it never cuts a run short.
      if (elapsed > params.busyTimeout) {
        CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Initialization has been cancelled by busy-timeout").Emit();
        return fail(E_BUSY);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    // The pauses are 10, 100 and then 1000 ms for good: 100 * 10 still passes the limit of 1001,
    // 1000 * 10 does not.
    pause = pause * 10 <= 1001 ? pause * 10 : 1000;
  }
}

// True means that the run cannot succeed any more. It is told apart from false under mutex_, the
// lock under which RunInitialization makes its last check and sets initialised_.
bool ClientHandler::CancelInitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialised_) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "CancelInitialize had no effect on fully initialized ClientHandler").Emit();
    return false;
  }
  cancelled_ = true;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Canceling initialization").Emit();
  if (download_.downloader) DownloadUtil::Shutdown(download_.downloader);
  return true;
}

bool ClientHandler::Cancelled(InitCancelState* cancel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return true;
  }
  return cancel && cancel->IsCancelled();
}

void ClientHandler::ReportStep(InitializationState state, uint64_t done, uint64_t total, uint64_t extra) {
  // Zero of zero marks the start of a state and is the one report that is logged here, so the many
  // progress reports of a download stay out of the log.
  if (done == 0 && total == 0)
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Initialization step - %s")
        .AddString(GetInitializationStateName(state))
        .Emit();
  if (reporter_) reporter_->OnProgress(state, done, total, extra);
}

void ClientHandler::ReportError(const char* text) {
  if (reporter_) reporter_->OnError(text);
}

Error ClientHandler::RunInitialization(const ClientHandlerParams& params, InitCancelState* cancel) {
  if (params.clearQueryContexts) QueryContext::ClearAll();
  branch_ = params.branch;
  reporter_ = params.reporter;
  basePath_ = params.basePath;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "KVDN initialization - (archive: %d, cache: %d, Async: %d)")
      .AddInt(!params.noArchives)
      .AddInt(params.useCache)
      .AddInt(params.useAsync)
      .Emit();
  auto failed = [](const char* text, Error e) {
    crv::log::Record r = CRV_LOG(crv::log::LEVEL_ERROR, kChannel, text);
    AddErrorToLog(r, e).Emit();
    return e;
  };
  Error e;
  if (!params.localOnly && (e = InitDownloadComponent(params)) != E_SUCCESS)
    return failed("failed to create download component: %s", e);
  if ((e = InitStorageComponent(params)) != E_SUCCESS) return failed("failed to create storage handler: %s", e);
  // Used twice: first for the config handler alone, later for the whole streaming component. It
  // holds pointers to members, so the second use sees the archives set up in between.
  StreamingComponent::Parameters sp;
  sp.async = params.useAsync;
  sp.local = params.localOnly;
  sp.archive = &archive_;
  sp.storage = &storage_;
  sp.download = &download_;
  sp.callback = params.streamingCallback;
  if ((e = StreamingComponent::CreateConfigHandler(streaming_, sp)) != E_SUCCESS) {
    ReportError("failed to create configuration streaming handler");
    return failed("failed to create config handler: %s", e);
  }
  if ((e = InitConfigKeys(params)) != E_SUCCESS) return failed("failed to initialize configuration keys: %s", e);
  if (cancel) {
    // A cancellation that falls between this check and Attach is not lost, because Attach tests
    // the flag again under its lock. Storage and config keys are set up before this, out of the
    // state's reach.
    if (cancel->IsCancelled()) return E_CANCEL;
    cancel->Attach(download_.downloader);
  }
  // Detached whatever way the run ends.
  struct Detacher {
    InitCancelState* state;
    ~Detacher() {
      if (state) state->Detach();
    }
  } detacher{cancel};
  if (!params.localOnly) {
    // Comes before the build configuration because FetchBuildConfig may take the patch archives
    // out of cdn_ again, and parsing has to have filled it by then.
    e = FetchCdnConfig();
    // Asked before e is looked at, here and after the later steps: a downloader that was shut down
    // makes the fetch fail, and Initialize would retry that error, whereas E_CANCEL ends its loop.
    if (Cancelled(cancel)) return E_CANCEL;
    if (e != E_SUCCESS) return failed("failed to fetch CDN configuration file: %s", e);
  }
  e = FetchBuildConfig();
  if (Cancelled(cancel)) return E_CANCEL;
  if (e != E_SUCCESS) return failed("failed to fetch build configuration file: %s", e);
  e = FetchKeyRing(params);
  if (Cancelled(cancel)) return E_CANCEL;
  if (e != E_SUCCESS) return failed("failed to fetch key ring configuration file: %s", e);
  e = FetchPatchConfig(params);
  if (Cancelled(cancel)) return E_CANCEL;
  if (e != E_SUCCESS) return failed("failed to fetch patch configuration file: %s", e);
  if (!params.localOnly) {
    e = InitArchiveComponent(params);
    if (Cancelled(cancel)) return E_CANCEL;
    if (e != E_SUCCESS) return failed("failed to create static archive handlers: %s", e);
  }
  e = CreateStreamingComponent(streaming_, sp);
  if (e != E_SUCCESS) ReportError("failed to create streaming component");
  if (Cancelled(cancel)) return E_CANCEL;
  if (e != E_SUCCESS) return failed("failed to create streaming handlers: %s", e);
  if (!params.localOnly) {
    e = PrePatch(params);
    if (Cancelled(cancel)) return E_CANCEL;
    if (e != E_SUCCESS) return failed("failed to pre-patch: %s", e);
    e = PreDownload(params);
    if (Cancelled(cancel)) return E_CANCEL;
    if (e != E_SUCCESS) return failed("failed to pre-download: %s", e);
  }
  e = InitAccessComponent(params);
  if (Cancelled(cancel)) return E_CANCEL;
  if (e != E_SUCCESS) return failed("failed to create access component: %s", e);
  top_ = RefPtr<IQueryHandler>(access_.topHandler);
  std::lock_guard<std::mutex> lock(mutex_);
  // A cancellation may arrive after the last check above. Testing the flag in the same hold of the
  // lock that sets initialised_ leaves no gap between the two.
  if (cancelled_) return E_CANCEL;
  initialised_ = true;
  return E_SUCCESS;
}

Error ClientHandler::InitDownloadComponent(const ClientHandlerParams& params) {
  DownloadComponent::Parameters p;
  p.branch = params.branch;
  p.installationInfo = params.installationInfo;
  p.patch = true;
  std::memcpy(p.key, params.cdnKey, sizeof p.key);
  p.keyLength = params.cdnKeyLength;
  p.keyDirectory = params.keyDirectory.c_str();
  // A downloader from the caller is used as it is: the listener, the default servers and the event
  // analysis in params have no effect then, and no installation entry is needed here.
  if (params.downloader) {
    p.downloader = params.downloader;
  } else {
    InstallInfoEntry* entry = EntryOf(params);
    if (!entry) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing installation info").Emit();
      return E_INVALID_ARGUMENT;
    }
    DownloadUtil::Parameters up;
    up.listener = params.downloadListener;
    up.defaultServers = entry->GetCdnUrls();
    up.eventAnalysis = params.eventAnalysis;
    // Destroys an earlier utility before the new one is made; the assignment alone would build the
    // new one first.
    downloadUtil_.reset();
    downloadUtil_ = std::make_unique<DownloadUtil>(up);
    if (!downloadUtil_->downloader()) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create downloader").Emit();
      downloadUtil_.reset();
      return E_FAILURE;
    }
    p.downloader = downloadUtil_->downloader();
  }
  const Error e = CreateDownloadComponent(download_, p);
  if (e != E_SUCCESS) ReportError("failed to create download component");
  return e;
}

Error ClientHandler::FetchCdnConfig() {
  std::unique_ptr<uint8_t[]> text;
  uint64_t length = 0;
  Error e = FetchConfig("CDN config", cdnKey_, INIT_FETCHING_CDN_CONFIG, text, length, "CDN configuration");
  if (e != E_SUCCESS) {
    ReportError("failed fetching the CDN configuration file");
    return e;
  }
  const char* chars = reinterpret_cast<const char*>(text.get());
  cdn_.key = cdnKey_;
  if (!Config::Validate(chars, static_cast<size_t>(length))) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid CDN configuration '%s'")
        .AddString(cdnKey_.ToHexString().c_str())
        .Emit();
    ReportError("invalid CDN configuration file");
    return E_DATA_ERROR;
  }
  if (!cdn_.Parse(chars, static_cast<size_t>(length))) {
    ReportError("invalid CDN configuration file");
    return E_DATA_ERROR;
  }
  if (reporter_) {
    // The list of sizes may be shorter than the list of archives: with 3 archives and 2 sizes the
    // third is reported with 0. Patch archives are reported even if FetchBuildConfig drops them
    // afterwards.
    for (size_t i = 0; i < cdn_.archives.size(); ++i)
      reporter_->OnArchive(cdn_.archives[i], i < cdn_.archiveIndexSizes.size() ? cdn_.archiveIndexSizes[i] : 0);
    for (size_t i = 0; i < cdn_.patchArchives.size(); ++i)
      reporter_->OnPatchArchive(cdn_.patchArchives[i],
                                i < cdn_.patchArchiveIndexSizes.size() ? cdn_.patchArchiveIndexSizes[i] : 0);
  }
  return E_SUCCESS;
}

Error ClientHandler::InitArchiveComponent(const ClientHandlerParams& params) {
  if (params.noArchives) return E_SUCCESS;
  char indices[kMaxNativePath + 1];
  if (!JoinPath(indices, basePath_.c_str(), "indices") || std::strlen(indices) > kMaxNativePath) return E_INVALID_PATH;
  IndicesReporter reporter(reporter_);
  const Error e = ArchiveComponent::Initialize(archive_, &download_, &cdn_, indices, &reporter);
  if (e != E_SUCCESS) ReportError("failed to create archive component");
  return e;
}

Error ClientHandler::PreDownload(const ClientHandlerParams& params) {
  // The bits are 1 for the encoding table, 2 for the download manifest, 4 for the installation
  // manifest and 8 for the patch manifest. A mask of 5 fetches the encoding table and then the
  // installation manifest.
  const uint32_t mask = params.preDownloadMask;
  if (mask == 0) return E_SUCCESS;
  CRV_LOG(crv::log::LEVEL_INFO, kChannel, "Predownload").Emit();
  // Asks the local storage for the whole range without giving it a buffer. An error of whatever
  // kind counts as not resident, so the worst outcome is one more download.
  auto resident = [this](const Key& key, uint64_t size) {
    QueryParams q;
    q.kind = QA_READ_DATA;
    q.key = key;
    q.span = {0, size};
    q.flags = QF_LOCAL_ONLY;
    return storage_.dataHandler->Query(q).error == E_SUCCESS;
  };
  auto fetch = [&](InitializationState state, const Key& key, uint64_t size, bool patch) -> Error {
    // An object that the build does not name, or names with size 0, counts as done, so a build
    // without it does not fail.
    if (key.IsEmpty() || size == 0 || resident(key, size)) return E_SUCCESS;
    return PreDownloadKey(state, key, size, patch);
  };
  if (mask & 8) fetch(INIT_FETCHING_PATCH_MANIFEST, build_.patch[0], build_.patchSize[0], true);  // optional
  if (mask & 1) {
    // Index 1 is the encoded key, which storage and CDN are asked by, so this object needs no
    // lookup. The manifests below start from index 0, the content key, and go through the table.
    Error e = fetch(INIT_FETCHING_ENCODING_TABLE, build_.encoding[1], build_.encodingSize[1], false);
    if (e != E_SUCCESS) return e;
  }
  if (!(mask & 6)) return E_SUCCESS;
  // The manifests are named by content key: their encoded keys come from the
  // encoding table.
  Error e = InitAccessComponent(params);
  if (e != E_SUCCESS) {
    crv::log::Record r =
        CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to create access component for pre-download 'encoding': %s");
    AddErrorToLog(r, e).Emit();
    return e;
  }
  auto* encoding = dynamic_cast<EncodingHandler*>(access_.encodingHandler.Get());
  EncodingTable* table = encoding ? encoding->GetEncodingTable() : nullptr;
  if (!table) return E_FAILURE;
  struct Manifest {
    uint32_t bit;
    const Key& cKey;
    InitializationState state;
  };
  for (const Manifest& m : {Manifest{2, build_.download[0], INIT_FETCHING_DOWNLOAD_MANIFEST},
                            Manifest{4, build_.install[0], INIT_FETCHING_INSTALLATION_MANIFEST}}) {
    if (!(mask & m.bit) || m.cKey.IsEmpty()) continue;
    const bool dm = m.bit == 2;
    Key eKey;
    uint64_t cSize = 0, eSize = 0;
    uint32_t n = 0;
    e = table->GetEKeys(m.cKey, &cSize, &eKey, 1, &n);
    // Without this, a lookup that succeeds with no key would hand fetch an empty key, which it
    // takes for nothing to do, and the missing manifest would pass as fetched.
    if (e == E_SUCCESS && n == 0) e = E_NOT_FOUND;
    if (e != E_SUCCESS) {
      LookupFailed(dm ? "failed to get the eKey of DM('%s'): %s" : "failed to get eKey of IM('%s'): %s", m.cKey, e);
      return e;
    }
    if ((e = table->GetESize(eKey, &eSize)) != E_SUCCESS) {
      if (dm)
        LookupFailed("failed to get the size information of DM('%s'): %s", m.cKey, e);
      else
        LookupFailed("failed to get the size information of IM E-key '%s': %s", eKey, e);
      return e;
    }
    if ((e = fetch(m.state, eKey, eSize, false)) != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

Error ClientHandler::PreDownloadKey(InitializationState state, const Key& key, uint64_t size, bool patch) {
  ReportStep(state, 0, 0, 0);
  IQueryHandler* source = patch ? download_.patchHandler.Get() : download_.dataHandler.Get();
  if (!source) return E_FAILURE;
  // The size comes from a configuration: the object is held whole in memory,
  // so one no buffer can hold is refused, not allocated.
  std::unique_ptr<uint8_t[]> buffer(size <= kMaxPreDownload ? new (std::nothrow) uint8_t[size] : nullptr);
  if (!buffer) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to download data for '%s': %d bytes cannot be held")
        .AddString(key.ToHexString().c_str())
        .AddUInt64(size)
        .Emit();
    return E_INSUFFICIENT_CAPACITY;
  }
  // Bytes arriving, with the downloader's current rate. A re-read counts
  // again from 0, so only new highs are told and the reports never go back.
  struct Progress final : ReadProgress {
    ClientHandler* handler;
    InitializationState state;
    uint64_t size;
    uint64_t told = 0;
    Progress(ClientHandler* handler, InitializationState state, uint64_t size)
        : handler(handler), state(state), size(size) {}
    void OnReceived(uint64_t bytes) override {
      // If 600 bytes were told and a re-read starts over, its reports up to 600 are dropped and
      // the next one, say 700, is passed on.
      if (bytes <= told) return;
      told = bytes;
      qhl::DownloadStatistics statistics;
      if (handler->download_.downloader) handler->download_.downloader->GetStatistics(statistics);
      // The test for a positive rate comes before the cast because converting a negative or
      // undefined double to an unsigned integer has no defined result.
      const double rate = statistics.currentThroughput;
      handler->ReportStep(state, bytes, size, rate > 0 ? static_cast<uint64_t>(rate) : 0);
    }
  } progress(this, state, size);
  // Through the component's handler, so an encrypted CDN is decrypted there.
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = key;
  q.span = {0, size};
  q.data = buffer.get();
  q.progress = &progress;
  // Refused bytes are never stored; each re-read asks another host.
  QueryResult r;
  for (int attempt = 0; attempt <= kRereads; ++attempt) {
    if (attempt) q.flags |= QF_REFETCH;
    r = source->Query(q);
    // Bad data alone leads to another read, at most three in all; an error from the source leaves
    // the loop at once. A short answer counts as bad data, too.
    if (r.error == E_SUCCESS && (r.bytes != size || !ValidateObjectKey(key, buffer.get(), size))) {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "downloaded bad data for key '%s'")
          .AddString(key.ToHexString().c_str())
          .Emit();
      // Keeps the last bad read from leaving the loop as a success, which would store bytes that
      // do not match the key.
      r.error = E_DATA_ERROR;
      continue;
    }
    break;
  }
  if (r.error != E_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to download data for '%s'")
        .AddString(key.ToHexString().c_str())
        .Emit();
    // Errors other than a cancellation are folded into E_FAILURE, so a busy source is not taken by
    // Initialize for a busy run, which it would repeat beyond kAttempts.
    return r.error == E_CANCEL ? E_CANCEL : E_FAILURE;
  }
  ReportStep(state, size, size, 0);
  QueryParams w;
  w.kind = QA_ALLOC_KEY | QA_WRITE_DATA;
  w.key = key;
  w.span = {0, size};
  w.maxSize = size;
  w.data = buffer.get();
  const QueryResult stored = storage_.dataHandler->Query(w);
  // A failed write is logged and does not fail the step: the object is then simply not held
  // locally, as if it had not been fetched ahead.
  if (stored.error != E_SUCCESS) {
    crv::log::Record l = CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to write data for '%s': %s");
    l.AddString(key.ToHexString().c_str());
    AddErrorToLog(l, stored.error).Emit();
  }
  return E_SUCCESS;
}

Error ClientHandler::InitStorageComponent(const ClientHandlerParams& params) {
  StorageComponent::Parameters p;
  p.basePath = params.basePath;
  p.patchStorage = true;
  if (params.lruEnabled) {
    p.lruEnabled = true;
    p.lruShards = params.lruShards;
    p.lruTableSize = params.lruTableSize;
    p.lruLargeFileSize = params.lruLargeFileSize;
    p.lruDirectory = params.lruDirectory;
    p.lruBranch = params.lruBranch.empty() ? params.branch : params.lruBranch;
  }
  // Storage in memory takes none of these parameters, so the base path and the LRU settings have
  // no effect on it.
  const Error e = params.memoryStorage ? CreateMemoryStorageComponent(storage_) : CreateStorageComponent(storage_, p);
  if (e != E_SUCCESS) {
    ReportError("failed to create storage component");
    return e;
  }
  if (params.preloadedMemory) {
    // The two lists pair up by position, while preloadedMemory is ordered data, patch, config: its
    // element 2 goes to the config handler, 0 to data and 1 to patch. Null elements are skipped.
    IQueryHandler* targets[3] = {storage_.configHandler.Get(), storage_.dataHandler.Get(), storage_.patchHandler.Get()};
    MemoryHandler* const sources[3] = {params.preloadedMemory[2], params.preloadedMemory[0], params.preloadedMemory[1]};
    for (int i = 0; i < 3; ++i)
      if (sources[i]) MemoryHandler::StoreAll(sources[i], targets[i]);
  }
  return E_SUCCESS;
}

Error ClientHandler::InitConfigKeys(const ClientHandlerParams& params) {
  InstallInfoEntry* entry = EntryOf(params);
  if (entry) {
    // An empty key in the entry does not overwrite the member, and a missing entry ends in the
    // checks below. Both keys are required even in a local-only run, which never fetches the CDN
    // configuration.
    if (!entry->buildKey.IsEmpty()) buildKey_ = entry->buildKey;
    if (!entry->cdnKey.IsEmpty()) cdnKey_ = entry->cdnKey;
  }
  if (buildKey_.IsEmpty()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing build configuration key").Emit();
    ReportError("no build configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  if (cdnKey_.IsEmpty()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "missing CDN configuration key").Emit();
    ReportError("no CDN configuration key specified");
    return E_INVALID_ARGUMENT;
  }
  return E_SUCCESS;
}

Error ClientHandler::FetchConfig(const char* name, const Key& key, InitializationState state,
                                 std::unique_ptr<uint8_t[]>& text, uint64_t& length, const char* reportName) {
  if (reporter_) reporter_->OnFetch(reportName, key);
  ReportStep(state, 0, 0, 0);
  // Needs the handler made by CreateConfigHandler, so it cannot run earlier. The content is
  // checked against the MD5 in its key before a caller parses it.
  return FetchFileByKey(name, key, text, length, streaming_.configHandler.Get(), ValidateMD5Key, 0);
}

Error ClientHandler::FetchBuildConfig() {
  Error e = FetchConfig("build config", buildKey_, INIT_FETCHING_BUILD_CONFIG, buildText_, buildLength_,
                        "build configuration");
  if (e != E_SUCCESS) {
    ReportError("failed fetching the build configuration file");
    return e;
  }
  if (!build_.Parse(reinterpret_cast<const char*>(buildText_.get()), static_cast<size_t>(buildLength_), buildKey_)) {
    ReportError("invalid build configuration file");
    return E_DATA_ERROR;
  }
  // A build that patches nothing has no use for the patch archives.
  if (build_.patch[0].IsEmpty() && build_.patchConfig.IsEmpty()) cdn_.SetArchives(nullptr, nullptr, 0, true);
  return E_SUCCESS;
}

Error ClientHandler::FetchKeyRing(const ClientHandlerParams& params) {
  if (params.keyRingParent) keyRing_.SetParent(params.keyRingParent);
  if (params.keyRingKey.IsEmpty()) return E_SUCCESS;
  if (params.keyRingKey.size != 16) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "bad keyring key '%s' (must be 16 bytes)")
        .AddString(params.keyRingKey.ToHexString().c_str())
        .Emit();
    return E_FAILURE;
  }
  keyRingKey_ = params.keyRingKey;
  std::unique_ptr<uint8_t[]> text;
  uint64_t length = 0;
  // A keyring that cannot be fetched is recorded and the run goes on, but one that arrives and
  // does not parse ends it. A cancelled fetch also returns success here; the caller's check after
  // this method catches it.
  if (FetchConfig("build keyring", keyRingKey_, INIT_FETCHING_KEYRING_CONFIG, text, length, "build keyring") !=
      E_SUCCESS) {
    crv::log::AnalyticRecord record(crv::log::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                    "|failure=UnableToFetchRequiredKeyRing%s%s");
    EncodingHandler::FormatField(record, "build_config", buildKey_);
    EncodingHandler::FormatField(record, "keyring", keyRingKey_).Emit();
    return E_SUCCESS;  // the keyring stays empty
  }
  if (keyRing_.ParseText(reinterpret_cast<const char*>(text.get()), static_cast<int64_t>(length)) != E_SUCCESS) {
    ReportError("failed to initialize keyring");
    return E_DATA_ERROR;
  }
  return E_SUCCESS;
}

Error ClientHandler::FetchPatchConfig(const ClientHandlerParams& params) {
  if (params.noPatching) return E_SUCCESS;
  if (build_.patchConfig.IsEmpty()) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "no patch configuration").Emit();
    return E_SUCCESS;
  }
  // Set just when a patch configuration is wanted and named: InitAccessComponent takes an empty
  // key as the sign that patchConfig_ holds nothing to pass on.
  patchConfigKey_ = build_.patchConfig;
  std::unique_ptr<uint8_t[]> text;
  uint64_t length = 0;
  Error e =
      FetchConfig("patch config", patchConfigKey_, INIT_FETCHING_PATCH_CONFIG, text, length, "patch configuration");
  if (e != E_SUCCESS) {
    ReportError("failed fetching the patch configuration file");
    return e;
  }
  if (!PatchConfig::Parse(patchConfig_, reinterpret_cast<const char*>(text.get()), static_cast<size_t>(length),
                          patchConfigKey_)) {
    ReportError("invalid patch configuration file");
    return E_DATA_ERROR;
  }
  return E_SUCCESS;
}

Error ClientHandler::InitAccessComponent(const ClientHandlerParams& params) {
  // PreDownload may have built the component already to look up manifest keys; the call at the end
  // of the run then keeps that one.
  if (access_.topHandler) return E_SUCCESS;
  AccessComponent::Parameters p;
  p.buildConfig = &build_;
  p.patchConfig = patchConfigKey_.IsEmpty() ? nullptr : &patchConfig_;
  p.streamingComponent = &streaming_;
  p.keyService = &keyRing_;
  p.accessObserver = params.accessObserver;
  p.cache = params.useCache;
  p.completion = true;
  p.patchEncodingTable = true;
  p.skipEncodingFetch = params.skipEncodingFetch;
  p.noManifest = params.noPatching;
  p.encodingOption = params.encodingOption;
  p.patchBufferLimit = params.patchBufferLimit;
  return CreateAccessComponent(access_, p);
}

QueryResult ClientHandler::Query(const QueryParams& params) {
  const QueryResult r = top_->Query(params);
  // These two errors point at the container itself, so a marker is left in the base path and the
  // next Initialize there fails at once. The caller still gets the error unchanged. top_ is set at
  // the end of a successful run, so earlier queries have nothing to go to.
  if (r.error == E_IO_ERROR)
    WriteRepairMarker(basePath_.c_str(), REPAIR_CONTAINER_DAMAGED);
  else if (r.error == E_INVALID_SEGMENT)
    WriteRepairMarker(basePath_.c_str(), REPAIR_INVALID_SEGMENT);
  return r;
}

Error ClientHandler::GetResidencyBatch(const Key* keys, ResidencyInfo* out, uint32_t count) {
  if (count == 0) return E_SUCCESS;
  // Cleared first, so that a return on an error further down leaves no stale states in the
  // caller's array.
  for (uint32_t i = 0; i < count; ++i) out[i] = ResidencyInfo{};
  auto* encoding = dynamic_cast<EncodingHandler*>(access_.encodingHandler.Get());
  EncodingTable* table = encoding ? encoding->GetEncodingTable() : nullptr;
  if (!table) return E_FAILURE;
  std::vector<Key> eKeys(count);
  std::vector<bool> found(count, false);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t cSize = 0;
    uint32_t n = 0;
    const Error e = table->GetEKeys(keys[i], &cSize, &eKeys[i], 1, &n);
    // An unknown content key keeps its slot with an empty encoded key, so that out[i] still
    // answers for keys[i] in the batch below.
    if (e == E_NOT_FOUND) continue;
    if (e != E_SUCCESS) return e;
    found[i] = n > 0;
  }
  const Error e = storage_.dataHandler->GetResidencyBatch(eKeys.data(), out, count);
  if (e != E_SUCCESS) return e;
  // Storage cannot tell an object that was never fetched from one that does not exist. A key that
  // the encoding table knows therefore becomes not resident, and one unknown to both stays not
  // found.
  for (uint32_t i = 0; i < count; ++i)
    if (found[i] && out[i].state == KEY_STATE_NOT_FOUND) out[i].state = KEY_STATE_NOT_RESIDENT;
  return E_SUCCESS;
}

Error ClientHandler::CreateVFSFileTree(RefPtr<VFSFileTree>& out, uint64_t options) {
  if (!HasVFSRoot()) return E_NOT_FOUND;
  VFSFileTreeParams p;
  p.handler = streaming_.dataHandler.Get();
  p.patchHandler = streaming_.patchHandler.Get();
  p.manifestKey = build_.vfsRoot[1];
  p.manifestESize = build_.vfsRootSize[1];
  p.fileOptions = options;
  p.keyService = access_.keyService;
  p.asyncControl = streaming_.asyncControl.get();
  p.allowTraversal = true;
  return VFSFileTree::Create(out, std::move(p));
}

Error ClientHandler::GetStorageState() {
  auto* container = dynamic_cast<ContainerHandler*>(storage_.dataHandler.Get());
  // A data handler of another type, or none at all, has no container state to give and counts as
  // good.
  return container ? container->GetStorageState() : E_SUCCESS;
}

size_t ClientHandler::GetBuildConfigText(char* buffer, size_t capacity) const {
  // Returns the full length whatever was copied: with a capacity of 10 and a text of 300 bytes, 10
  // are copied and 300 returned. A call with a null buffer thus gives the size to allocate. No
  // terminating zero is added.
  if (buffer && buildText_) std::memcpy(buffer, buildText_.get(), std::min<size_t>(capacity, buildLength_));
  return static_cast<size_t>(buildLength_);
}

}  // namespace kavo
