#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/lock/RefPtr.h"
#include "kavo/Config.h"
#include "kavo/FileSpan.h"
#include "kavo/KeyRing.h"
#include "kavo/containerless/ContainerlessUpdate.h"
#include "kavo/download/DownloadUtil.h"
#include "kavo/encoding/EncodingTable.h"
#include "kavo/encoding/PangolinKey.h"
#include "kavo/game/containerless/BackgroundFlusher.h"
#include "kavo/game/containerless/ContainerlessWork.h"
#include "kavo/game/containerless/DecodeLanes.h"
#include "kavo/game/containerless/PostWorkArray.h"
#include "kavo/manifest/InstallManifest.h"
#include "kavo/patch/ClientPatchManifest.h"
#include "kavo/static_archive/StaticArchiveIndexGroup.h"

namespace kavo {

class FileBufferHandler;

class ContainerLessClientUpdateImpl : public IContainerLessClientUpdate {
 public:
  explicit ContainerLessClientUpdateImpl(const ContainerlessUpdateParams& params);
  ~ContainerLessClientUpdateImpl() override;

  bool Initialize(const ContainerlessUpdateParams& params, ContainerlessCanceler* canceler);
  bool Start() override;
  void Cancel() override;
  bool GetResult(bool* succeeded) override;
  bool CheckInstalled() override;
  void Stop() override { Cancel(); }
  qhl::Downloader* GetDownloader() override { return downloader_.get(); }

  // One object from the CDN: retried with a growing pause, each wait bounded.
  // With the install entry of a file's object, a file target is decoded as
  // the bytes arrive. `asked`, when given, runs once the first request is out.
  Error DownloadWithRetry(const Key& urlKey, const Key& checkKey, FileBufferHandler* fileTarget,
                          std::unique_ptr<uint8_t[]>* memoryTarget, uint64_t* size, const char* kind, bool decode,
                          uint32_t phase, const char* suffix, const FileSpan* range,
                          const kavo::InstallEntry* object = nullptr, const std::function<void()>& asked = {});

  bool Cancelled() const;
  ContainerlessReporter* Reporter() const { return params_.reporter; }
  const ContainerlessUpdateParams& Params() const { return params_; }

 private:
  struct Sink;
  // "/<cdn path>/<kind>/<key's CDN path><suffix>".
  std::string ObjectUrl(const Key& key, const char* kind, const char* suffix) const;
  // The request's id; 0 when the downloader took none.
  uint64_t StartDownload(Sink& sink, const FileSpan* range, bool retry);
  // A sink for the object `urlKey` at `url`, decrypting with the update's key; no reporter, no target.
  Corvanta::Lock::RefPtr<Sink> NewSink(const Key& urlKey, const std::string& url, uint32_t phase, uint64_t memoryLimit);
  // The progress of an object that was fetched before its reports were due, told as it would have
  // been on arrival; false when the reporter refuses its data.
  bool ReportArrived(uint32_t phase, const std::string& url, uint64_t size);
  // Until the request ends; one that receives nothing for the stall time is cancelled.
  Error AwaitDownload(Sink& sink, uint64_t id);
  Error DecodeDownloaded(Sink& sink, const Key& checkKey, uint64_t* size, bool decode);
  // An object of a known encoded size, a few first windows of a connection long, in pieces side by
  // side and decoded whole. Each piece is asked for once: E_NOT_AVAILABLE when one cannot be had, or
  // the object is too small to gain, and the caller fetches it whole.
  Error DownloadInPieces(const Key& urlKey, uint64_t encodedSize, uint32_t phase, std::unique_ptr<uint8_t[]>& out,
                         uint64_t* size);
  Error OpenDecodeFiles(const Sink& sink, bool decode, int* in, int* out, std::string* outPath);
  bool MoveDecodedIntoPlace(const Sink& sink, const std::string& outPath);

  Error Run();
  Error RunLocked();
  // The steps of a run, in order; each reports its own failure.
  Error FetchConfigs(bool& oldBuildFetched);
  // The archive groups, the encoding tables and the manifests, fetched side by side.
  Error FetchTables(bool oldBuildFetched);
  Error CollectWork(bool oldBuildFetched);
  Error PlanObsoleteRemovals(kavo_ContainerlessUpdate::PostWorkArray& list);
  Error InstallAndCommit(kavo_ContainerlessUpdate::PostWorkArray& list);
  // A link where the build has a path: reported, and everything undone.
  Error RefuseLink(kavo_ContainerlessUpdate::PostWorkArray& list);
  bool Report(clupdater::Phase phase);
  // Logs the formatted text and hands it to the reporter.
  void OnError(clupdater::ErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // "<text> - '<path>'", the path's middle cut so that the whole fits the reporter's text.
  void OnPathError(clupdater::ErrorCode code, const std::string& text, const std::string& path);
  // The path the work list refused, told to the reporter as such and then as the error of `manifest`.
  void OnRefusedPath(const std::string& manifest);
  Error LoadPangolin();
  Error FetchBuildConfig(const Key& key, BuildConfig& out, const std::function<void()>& asked = {});
  Error FetchCdnConfig();
  // The CDN configuration is asked for beside the build configuration, before
  // the run needs it; the first run takes the answer, checked, and reports it
  // under its own phase. E_NOT_AVAILABLE: nothing usable was had, and the run
  // fetches it as usual.
  void AskForCdnConfigAhead();
  Error TakeCdnConfigAhead(std::vector<uint8_t>& data);
  Error FetchIndex(const Key& archive, bool patch, Corvanta::Lock::RefPtr<StaticArchiveIndex>& out);
  Error MakeGroup(bool patch, std::vector<Corvanta::Lock::RefPtr<StaticArchiveIndex>>& indices,
                  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup>& out);
  // The table reads its pages through `handler`, which must outlive it.
  Error FetchEncodingTable(const BuildConfig& config, std::unique_ptr<EncodingTable>& out,
                           Corvanta::Lock::RefPtr<IQueryHandler>& handler);
  Error FetchInstallManifest(const BuildConfig& config, EncodingTable& table, std::unique_ptr<InstallManifest>& out);
  // The install manifest by its encoded key, checked against its content key.
  Error DownloadInstallManifest(const BuildConfig& config, const Key& eKey, uint64_t eSize,
                                std::unique_ptr<uint8_t[]>& data, uint64_t& size);
  // The install manifest as downloaded (`size` decoded bytes), read with the table's keys.
  Error ReadInstallManifest(std::unique_ptr<uint8_t[]>& data, uint64_t size, EncodingTable& table,
                            std::unique_ptr<InstallManifest>& out);
  // A build's encoding table and install manifest, the manifest in `install`: side by side when the
  // configuration names the manifest's encoded key, else the manifest found through the table.
  Error FetchBuildTables(const BuildConfig& config, std::unique_ptr<EncodingTable>& table,
                         Corvanta::Lock::RefPtr<IQueryHandler>& handler, std::unique_ptr<InstallManifest>& manifest,
                         Error& install);
  Error FetchPatchManifest();

  // Entry installation.
  // A file where the new build has a folder is replaced whole: the first file in it that neither
  // build lists (relative to the folder), which must not go with it; "" when there is none.
  std::string UnlistedFileWhereAFileGoes();
  Error RemoveObsoleteFiles(kavo_ContainerlessUpdate::PostWorkArray& list, InstallManifest& oldManifest);
  Error InstallEntries(kavo_ContainerlessUpdate::PostWorkArray& list);
  // A patch applied on a decode lane; the worker waits for its result before placing the file.
  struct PatchJob {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    Error result = E_NOT_AVAILABLE;
    void Finish(Error e);
    Error Wait();
  };
  // An entry whose whole file must be fetched: prepared (folders, temporary
  // file, where its object lies), fetched later with others.
  struct PendingFetch {
    kavo::InstallEntry* entry = nullptr;
    std::string source, target, temp;
    Corvanta::Lock::RefPtr<FileBufferHandler> file;
    bool inArchive = false;
    Key urlKey;     // the archive, or the loose object's E-key
    FileSpan span;  // the object within the archive
    uint64_t fetched = 0, unplanned = 0;
    Error result = E_NOT_AVAILABLE;      // of the shared request, set by its sink
    bool wholeFile = true;               // false: a patched file, waiting for its turn
    bool redirected = false;             // into a bundle's copy: placed as such, whatever came since
    std::shared_ptr<PatchJob> patching;  // set while the patched file is being written
  };
  struct BatchSink;
  struct FetchBatch;
  struct FinishedBatches;
  // What the fetch scheduler asks of the update: the batches' requests, placing, cancel.
  class EntryFetches;
  // E_ASYNC when `deferred` now holds a whole-file fetch.
  Error InstallEntry(kavo::InstallEntry& entry, kavo_ContainerlessUpdate::PostWorkArray& list, uint64_t& fetchedBytes,
                     uint64_t& unplannedBytes, PendingFetch& deferred);
  Error LocateInArchives(const kavo::InstallEntry& entry, Key& archive, FileSpan& span);
  void IssueBatch(FetchBatch& batch);
  void AwaitBatch(FetchBatch& batch);
  // Whether the batch's request (or patch) has ended; never waits.
  bool BatchFinished(FetchBatch& batch);
  // Cancels the request of a running batch that has received nothing for the stall time.
  void CancelIfStalled(FetchBatch& batch);
  // Stops the request and deletes the temporaries of its unplaced entries.
  void AbandonBatch(FetchBatch& batch);
  Error FinishFetch(PendingFetch& fetch, kavo_ContainerlessUpdate::PostWorkArray& list);
  // Waits for the fetch's patch, if any; a failed one leaves the whole file to fetch.
  void AwaitPatched(PendingFetch& fetch);
  Error FetchWholeFile(const kavo::InstallEntry& entry, FileBufferHandler& file);
  Error AccountEntry(const kavo::InstallEntry& entry, uint64_t fetched, uint64_t unplanned, uint64_t& unplannedTotal);
  struct PatchSink;
  struct PrefetchedPatch;
  struct PatchPrefetch;
  void PlanPatches();
  // The name PlanPatches noted for a patched file at `target`, if any.
  bool TakeNotedTemp(const std::string& target, std::string& temp);
  void IssuePatches();
  void AwaitPatch(PrefetchedPatch& item, bool cancel);
  // The patch from the fetches ahead, checked against its key; false: the
  // caller fetches it itself.
  bool TakePrefetchedPatch(const Key& patchKey, uint64_t patchSize, std::unique_ptr<uint8_t[]>& out);
  // Stops what was fetched ahead and not taken.
  void AbandonPatches();
  // `base` is what the patch starts from: the installed file at `source`, or
  // a volatile file elsewhere, which is only read.
  // E_ASYNC when `deferred` holds the patched file, placed in its turn.
  Error PatchEntry(const std::string& target, const std::string& source, const std::string& base,
                   kavo::InstallEntry& entry, kavo_ContainerlessUpdate::PostWorkArray& list, uint64_t& fetchedBytes,
                   uint64_t& unplannedBytes, bool redirected, PendingFetch& deferred);
  Error FetchFromArchives(const kavo::InstallEntry& entry, FileBufferHandler& file);
  Error FetchPatch(const Key& patchKey, uint64_t patchSize, std::unique_ptr<uint8_t[]>& out);
  Error VerifyInstalledFiles();

  ContainerlessUpdateParams params_;
  std::thread worker_;
  std::atomic<bool> finished_{true}, succeeded_{false}, cancelRequested_{false};
  bool pathsEqual_ = false;
  std::string cdnPath_, pangolinKeyName_, tags_;
  Key buildConfigKey_, cdnConfigKey_;
  Key installedBuild_;  // the build the folder holds, as the caller or a recovery said
  KeyRing keyRing_;
  bool hasKeyRing_ = false;
  std::unique_ptr<PangolinKey> pangolinKey_;
  std::unique_ptr<DownloadUtil> downloadUtil_;
  std::shared_ptr<qhl::Downloader> downloader_;
  Corvanta::Lock::RefPtr<StaticArchiveIndexGroup> cdnArchiveGroup_, patchArchiveGroup_;
  BuildConfig buildConfig_, oldBuildConfig_;
  CdnConfig cdnConfig_;
  Corvanta::Lock::RefPtr<qhl::DownloadSink> cdnConfigAhead_;  // a Sink, in flight or ended
  uint64_t cdnConfigAheadId_ = 0;
  Corvanta::Lock::RefPtr<IQueryHandler> encodingHandler_, oldEncodingHandler_, checkEncodingHandler_;
  std::unique_ptr<EncodingTable> encodingTable_, oldEncodingTable_;
  std::unique_ptr<InstallManifest> installManifest_, oldInstallManifest_;
  std::unique_ptr<uint8_t[]> patchManifestData_;
  Corvanta::Lock::RefPtr<IQueryHandler> patchManifestHandler_;
  Corvanta::Lock::RefPtr<ClientPatchManifest> patchManifest_;
  std::map<Key, VolatileSource> volatileSources_;  // by the E-key of their content
  std::unique_ptr<ContainerlessWork> work_;
  PatchPrefetch* prefetch_ = nullptr;                               // while the entries are installed
  kavo_ContainerlessUpdate::PostWorkArray* postWork_ = nullptr;     // the same
  kavo_ContainerlessUpdate::BackgroundFlusher* flusher_ = nullptr;  // the same
  kavo_ContainerlessUpdate::DecodeLanes* lanes_ = nullptr;          // the same
  FinishedBatches* finishedBatches_ = nullptr;                      // the same
  std::atomic<ContainerlessCanceler*> canceler_{nullptr};
  std::mutex cancelMutex_;
  std::condition_variable cancelWake_;
};

}  // namespace kavo
