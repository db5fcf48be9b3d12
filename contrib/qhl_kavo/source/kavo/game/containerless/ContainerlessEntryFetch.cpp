// Whole-file fetches of the installation, several in flight at once: the
// objects of consecutive entries that lie back to back in one archive come in
// one range request, split into their files as the bytes arrive; patches are
// fetched ahead the same way. Everything
// that touches the install folder's names (placing, the post-work list, the
// journal) stays on the worker, in entry order; only the writes of the
// temporary files happen on the network thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log/crv/Record.h"
#include "kavo/BeneathFolder.h"
#include "kavo/FileBufferHandler.h"
#include "kavo/download/DownloadSink.h"
#include "kavo/encoding/Md5State.h"
#include "kavo/game/containerless/ContainerLessClientUpdateImpl.h"
#include "kavo/game/containerless/DecodeLanes.h"
#include "kavo/game/containerless/FetchScheduler.h"
#include "kavo/game/containerless/ObjectStreamDecoder.h"
#include "kavo/manifest/InstallEntry.h"

namespace kavo {

using kavo_ContainerlessUpdate::FetchScheduler;
using kavo_ContainerlessUpdate::PostWorkArray;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
// Patches fetched ahead of the entry that needs them: requests and bytes.
constexpr size_t kPatchesAhead = 16;
constexpr uint64_t kPatchBytesAhead = 32 << 20;
constexpr uint64_t kMaxReserve = 4 << 20;
// Fetched objects decode side by side on this many threads, with at most this
// much received and not yet decoded.
constexpr size_t kMaxDecodeThreads = 4;
constexpr uint64_t kDecodeWaitingBytes = 32 << 20;

size_t DecodeThreads() {
  const size_t cores = std::thread::hardware_concurrency();
  // One core stays the network thread's.
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxDecodeThreads);
}

}  // namespace

// Counts the requests that have ended, so that the worker can wait for
// whichever ends next while it places the files in entry order.
struct ContainerLessClientUpdateImpl::FinishedBatches {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t count = 0;

  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    wake.notify_all();
  }
  // Waits (bounded, so that stalls are looked at) for an end after `seen` ends.
  void WaitPast(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return count != seen; });
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
};

struct ContainerLessClientUpdateImpl::BatchSink : public DownloadSink {
  struct Object {
    PendingFetch* fetch = nullptr;
    uint64_t start = 0, length = 0;  // within the request
    ObjectStreamDecoder stream;
    bool started = false, failed = false;
  };
  std::deque<Object> objects;
  // On the lane: the object being decoded, and the bytes of the request decoded so far.
  size_t current = 0;
  uint64_t fed = 0;
  uint64_t stored = 0, expected = 0;  // received, on the network thread
  ContainerlessReporter* reporter = nullptr;
  std::string url;
  const PangolinKey* pangolinKey = nullptr;
  Key objectKey;
  IKeyService* keys = nullptr;
  kavo_ContainerlessUpdate::BackgroundFlusher* flusher = nullptr;
  kavo_ContainerlessUpdate::DecodeLanes* lanes = nullptr;  // null: decoded on the network thread
  std::shared_ptr<kavo_ContainerlessUpdate::DecodeLanes::Lane> lane;
  FinishedBatches* finished = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();

  bool Begin(uint64_t id, const qhl::DownloadResource& res) override {
    if (!DownloadSink::Begin(id, res)) return false;
    if (res.totalSize == qhl::kDownloadSizeUnknown) return false;
    expected = request.size != qhl::kDownloadSizeUnknown ? request.size : res.totalSize - request.offset;
    // Exactly the planned objects, or the plan does not hold.
    if (objects.empty() || expected != objects.back().start + objects.back().length) return false;
    Touch();
    if (reporter) reporter->OnProgress(clupdater::CLU_PHASE_DOWNLOAD, url.c_str(), {0, expected, 0, 0, 1});
    return true;
  }

  bool Content(uint64_t id, const qhl::DownloadContent& content) override {
    if (!DownloadSink::Content(id, content)) return false;
    if (content.offset != request.offset + stored) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Content called out of order.").Emit();
      return false;
    }
    if (stored + content.length > expected) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "More data than expected for '%s'").AddString(url.c_str()).Emit();
      return false;
    }
    auto piece = std::make_shared<std::vector<uint8_t>>(content.data, content.data + content.length);
    if (pangolinKey && !pangolinKey->Decrypt(piece->data(), objectKey, content.offset, piece->size())) return false;
    // Decoded on a lane of its own, in order, while the network thread receives the next piece.
    Corvanta::Lock::RefPtr<BatchSink> self(this);
    OnLane([self, piece] { self->Split(*piece); }, piece->size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      stored += piece->size();
      lastProgress = std::chrono::steady_clock::now();
    }
    return !reporter || reporter->OnProgress(clupdater::CLU_PHASE_DOWNLOAD, url.c_str(), {stored, expected, 0, 0, 1});
  }

  void End(uint64_t id, qhl::DownloadError e) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      DownloadSink::End(id, e);
    }
    // Done once every piece before it is decoded.
    Corvanta::Lock::RefPtr<BatchSink> self(this);
    OnLane([self] { self->Close(); }, 0);
  }

  void Touch() {
    std::lock_guard<std::mutex> lock(mutex);
    lastProgress = std::chrono::steady_clock::now();
  }

 protected:
  ~BatchSink() override = default;

 private:
  void OnLane(std::function<void()> task, uint64_t bytes) {
    if (lanes)
      lanes->Post(lane, std::move(task), bytes);
    else
      task();
  }

  // The piece over the objects it covers; `fed` is where it starts in the request.
  void Split(const std::vector<uint8_t>& piece) {
    size_t at = 0;
    while (at < piece.size() && current < objects.size()) {
      Object& o = objects[current];
      const uint64_t into = fed + at - o.start;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size() - at, o.length - into));
      if (!o.failed) {
        if (!o.started) {
          o.started = true;
          // Finish checks the content's key: the MD5 of every encoded block would be a second pass.
          const Key& content = o.fetch->entry->contentKey;
          o.failed = !o.stream.Start(keys, *o.fetch->entry, *o.fetch->file, content.size < 16);
        }
        if (!o.failed) o.failed = !o.stream.Feed(piece.data() + at, take, false);
      }
      at += take;
      if (into + take == o.length) {
        Finish(o);
        ++current;
      }
    }
    fed += piece.size();
    Touch();
  }

  void Close() {
    for (Object& o : objects)
      if (o.started && o.fetch->result != E_SUCCESS) o.fetch->file->CloseFile(false);
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      wake.notify_all();
    }
    if (finished) finished->Add();
  }

  void Finish(Object& o) {
    const kavo::InstallEntry& entry = *o.fetch->entry;
    Error e = o.failed ? o.stream.error() : o.stream.Finish(entry.contentKey, ~uint64_t{0});
    if (o.failed) o.fetch->file->CloseFile(false);
    if (e == E_SUCCESS && !o.started) e = E_DATA_ERROR;
    if (e == E_DATA_ERROR)
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "MD5 differs from the key - '%s'")
          .AddString(entry.installPath.c_str())
          .Emit();
    o.fetch->result = e;
    if (e == E_SUCCESS && flusher) flusher->Submit(o.fetch->temp);
  }
};

// Its entries' fetches, one for each of the scheduler's entries; no sink: a
// patched file, or a request not issued.
struct ContainerLessClientUpdateImpl::FetchBatch : FetchScheduler::Batch {
  std::vector<std::unique_ptr<PendingFetch>> fetches;
  Corvanta::Lock::RefPtr<BatchSink> sink;
  uint64_t id = 0;
  bool stallCancelled = false;
};

// The scheduler's view of this update while its entries are installed.
class ContainerLessClientUpdateImpl::EntryFetches final : public FetchScheduler::Host {
 public:
  EntryFetches(ContainerLessClientUpdateImpl& update, PostWorkArray& list, FinishedBatches& ends)
      : update_(update), list_(list), ends_(ends) {}

  std::unique_ptr<FetchScheduler::Batch> NewBatch() override { return std::make_unique<FetchBatch>(); }
  bool NotesPending() override { return list_.NotesPending(); }
  bool SyncNotes() override { return list_.SyncNotes(); }
  void Issue(FetchScheduler::Batch& batch) override { update_.IssueBatch(Of(batch)); }
  bool Ended(FetchScheduler::Batch& batch) override { return update_.BatchFinished(Of(batch)); }
  void Await(FetchScheduler::Batch& batch) override { update_.AwaitBatch(Of(batch)); }
  void CancelIfStalled(FetchScheduler::Batch& batch) override { update_.CancelIfStalled(Of(batch)); }
  Error Place(FetchScheduler::Batch& batch, size_t index) override {
    PendingFetch& f = *Of(batch).fetches[index];
    const Error r = update_.FinishFetch(f, list_);
    return r == E_SUCCESS ? update_.AccountEntry(*f.entry, f.fetched, f.unplanned, unplannedTotal) : r;
  }
  void Abandon(FetchScheduler::Batch& batch) override { update_.AbandonBatch(Of(batch)); }
  bool Cancelled() override { return update_.Cancelled(); }
  uint64_t Ends() override { return ends_.Count(); }
  void WaitPastEnds(uint64_t seen) override { ends_.WaitPast(seen); }

  // Bytes fetched beyond the plan so far, by every entry placed.
  uint64_t unplannedTotal = 0;

 private:
  static FetchBatch& Of(FetchScheduler::Batch& batch) { return static_cast<FetchBatch&>(batch); }

  ContainerLessClientUpdateImpl& update_;
  PostWorkArray& list_;
  FinishedBatches& ends_;
};

Error ContainerLessClientUpdateImpl::LocateInArchives(const kavo::InstallEntry& entry, Key& archive, FileSpan& span) {
  if (entry.encodedKey.IsEmpty()) return E_NOT_FOUND;
  return cdnArchiveGroup_ ? cdnArchiveGroup_->Find(span, &archive, entry.encodedKey) : E_NOT_FOUND;
}

void ContainerLessClientUpdateImpl::IssueBatch(FetchBatch& batch) {
  Corvanta::Lock::RefPtr<BatchSink> sink(new BatchSink);
  sink->reporter = params_.reporter;
  char cdn[80];
  batch.objects.urlKey.ToCdnPath(cdn, sizeof cdn);
  sink->url = "/" + cdnPath_ + "/data/" + cdn;
  sink->pangolinKey = pangolinKey_.get();
  sink->objectKey = batch.objects.urlKey;
  sink->keys = hasKeyRing_ ? &keyRing_ : nullptr;
  sink->flusher = flusher_;
  sink->lanes = lanes_;
  if (lanes_) sink->lane = lanes_->NewLane();
  sink->finished = finishedBatches_;
  uint64_t start = 0;
  for (auto& f : batch.fetches) {
    BatchSink::Object& o = sink->objects.emplace_back();
    o.fetch = f.get();
    o.start = start;
    o.length = f->inArchive ? f->span.size : f->entry->encodedSize;
    start += o.length;
  }
  batch.sink = sink;
  qhl::DownloadRequest request;
  request.type = qhl::DOWNLOAD_REQ_GET;
  request.path = qhl::URL::FromPath(sink->url.c_str());
  request.offset = batch.objects.inArchive ? batch.objects.span.offset : 0;
  request.size = batch.objects.inArchive ? batch.objects.span.size : qhl::kDownloadSizeUnknown;
  // Many requests run side by side and spread over the hosts by themselves;
  // racing each on several hosts would only fetch its bytes twice. A host
  // that is late still gets another raced beside it.
  request.flags = qhl::DOWNLOAD_FLAG_DISABLE_HOST_RACING;
  // Not started: every entry of the batch falls back to its own download.
  batch.id = downloader_ ? qhl::Download(*downloader_, request, sink.Get()) : 0;
  if (batch.id == 0) {
    {
      std::lock_guard<std::mutex> lock(sink->mutex);
      sink->done = true;
    }
    if (finishedBatches_) finishedBatches_->Add();
  }
}

bool ContainerLessClientUpdateImpl::BatchFinished(FetchBatch& batch) {
  if (batch.waiting) return false;
  if (!batch.sink) {
    for (auto& f : batch.fetches)
      if (f->patching) {
        std::lock_guard<std::mutex> lock(f->patching->mutex);
        if (!f->patching->done) return false;
      }
    return true;
  }
  std::lock_guard<std::mutex> lock(batch.sink->mutex);
  return batch.sink->done;
}

void ContainerLessClientUpdateImpl::CancelIfStalled(FetchBatch& batch) {
  if (!batch.sink || batch.waiting || batch.stallCancelled) return;
  {
    std::lock_guard<std::mutex> lock(batch.sink->mutex);
    if (batch.sink->done ||
        std::chrono::steady_clock::now() - batch.sink->lastProgress <= std::chrono::seconds(params_.stallSeconds))
      return;
  }
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "The download stalled - '%s'").AddString(batch.sink->url.c_str()).Emit();
  batch.stallCancelled = true;
  if (downloader_) downloader_->Cancel(batch.id);
}

void ContainerLessClientUpdateImpl::PatchJob::Finish(Error e) {
  std::lock_guard<std::mutex> lock(mutex);
  result = e;
  done = true;
  wake.notify_all();
}

Error ContainerLessClientUpdateImpl::PatchJob::Wait() {
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait(lock, [this] { return done; });
  return result;
}

void ContainerLessClientUpdateImpl::AwaitPatched(PendingFetch& f) {
  if (!f.patching) return;
  const Error e = f.patching->Wait();
  f.patching.reset();
  if (e == E_SUCCESS) return;
  // As when the patch never came: the whole file, fetched now, counts as unplanned.
  f.result = e;
  f.wholeFile = true;
  f.unplanned = IsSizeAccepted(f.entry->installPath) ? f.fetched + f.entry->encodedSize : f.entry->encodedSize;
}

void ContainerLessClientUpdateImpl::AwaitBatch(FetchBatch& batch) {
  if (!batch.sink) {
    // Nothing to fetch: a patched file.
    for (auto& f : batch.fetches) AwaitPatched(*f);
    return;
  }
  BatchSink& sink = *batch.sink;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sink.mutex);
      if (sink.wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return sink.done; })) return;
    }
    CancelIfStalled(batch);
  }
}

void ContainerLessClientUpdateImpl::AbandonBatch(FetchBatch& batch) {
  // A patch still being written is let finish before its file goes.
  if (!batch.sink) AwaitBatch(batch);
  if (batch.sink) {
    bool done;
    {
      std::lock_guard<std::mutex> lock(batch.sink->mutex);
      done = batch.sink->done;
    }
    if (!done && downloader_) downloader_->Cancel(batch.id);
    AwaitBatch(batch);
  }
  for (size_t i = batch.next; i < batch.fetches.size(); ++i) {
    PendingFetch& f = *batch.fetches[i];
    f.file->CloseFile(true);
    BeneathFolder(params_.installFolder).Remove(f.temp);
  }
}

Error ContainerLessClientUpdateImpl::FinishFetch(PendingFetch& f, PostWorkArray& list) {
  Error r = f.result;
  if (r != E_SUCCESS) {
    // The shared request did not bring this object: its own download, with retries.
    // The file is made now: its note is durable first.
    if (Cancelled())
      r = E_CANCEL;
    else if (!list.SyncNotes())
      r = E_IO_ERROR;
    else
      r = FetchWholeFile(*f.entry, *f.file);
  }
  if (r == E_SUCCESS) {
    // The list's bundle state is that of the entry prepared last, not this one's.
    list.redirected = f.redirected;
    r = list.PlaceFile(f.source, f.target, *f.file);
    if (r == E_SUCCESS) {
      // Checked against its key while written: a later update need not hash it.
      struct stat st;
      if (::lstat(f.file->Path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        NoteFileMD5(f.target, st, f.entry->contentKey);
      if (f.wholeFile) f.fetched += f.entry->encodedSize;
      return E_SUCCESS;
    }
  }
  f.file->CloseFile(true);
  BeneathFolder(params_.installFolder).Remove(f.temp);
  CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Failed to fetch file - %s, CKey: %s")
      .AddString(f.entry->installPath.c_str())
      .AddString(f.entry->contentKey.ToHexString().c_str())
      .Emit();
  return r;
}

Error ContainerLessClientUpdateImpl::FetchWholeFile(const kavo::InstallEntry& entry, FileBufferHandler& file) {
  Error r = FetchFromArchives(entry, file);
  if (r == E_NOT_FOUND) {
    uint64_t size = entry.contentSize;
    r = DownloadWithRetry(entry.encodedKey, entry.contentKey, &file, nullptr, &size, "data", true,
                          clupdater::CLU_PHASE_DOWNLOAD, nullptr, nullptr, &entry);
  }
  return r;
}

Error ContainerLessClientUpdateImpl::AccountEntry(const kavo::InstallEntry& entry, uint64_t fetched, uint64_t unplanned,
                                                  uint64_t& unplannedTotal) {
  ContainerlessWork& w = *work_;
  w.presentBytes += entry.encodedSize;
  w.transferredBytes += fetched;
  if (unplanned) {
    unplannedTotal += unplanned;
    if (unplannedTotal > params_.maxDownloadBytes) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "Too much bytes is downloaded against the expected bytes: %d > %d")
          .AddUInt64(unplannedTotal)
          .AddUInt64(params_.maxDownloadBytes)
          .Emit();
      return E_INSUFFICIENT_CAPACITY;
    }
  }
  if (params_.reporter) {
    std::string name = entry.installPath + (fetched != entry.encodedSize ? " *" : "");
    if (!params_.reporter->OnProgress(clupdater::CLU_PHASE_INSTALL, name.c_str(),
                                      {w.presentBytes, w.totalBytes, w.transferredBytes, 0, ++w.entryCounter}))
      return E_CANCEL;
  }
  return E_SUCCESS;
}

// Patches of the coming entries are fetched ahead, several at once, so that a
// patched entry rarely waits for its own request. What arrives is checked
// against the patch key when it is taken; anything amiss falls back to the
// entry's own download with its retries.

struct ContainerLessClientUpdateImpl::PatchSink : public DownloadSink {
  std::vector<uint8_t> data;
  uint64_t expected = 0;
  const PangolinKey* pangolinKey = nullptr;
  Key objectKey;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();

  bool Begin(uint64_t id, const qhl::DownloadResource& res) override {
    if (!DownloadSink::Begin(id, res)) return false;
    if (res.totalSize == qhl::kDownloadSizeUnknown) return false;
    expected = request.size != qhl::kDownloadSizeUnknown ? request.size : res.totalSize - request.offset;
    data.reserve(static_cast<size_t>(std::min(expected, kMaxReserve)));
    return true;
  }

  bool Content(uint64_t id, const qhl::DownloadContent& content) override {
    if (!DownloadSink::Content(id, content)) return false;
    const size_t at = data.size();
    if (content.offset != request.offset + at || at + content.length > expected) return false;
    data.insert(data.end(), content.data, content.data + content.length);
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastProgress = std::chrono::steady_clock::now();
    }
    return !pangolinKey || pangolinKey->Decrypt(data.data() + at, objectKey, content.offset, content.length);
  }

  void End(uint64_t id, qhl::DownloadError e) override {
    std::lock_guard<std::mutex> lock(mutex);
    DownloadSink::End(id, e);
    done = true;
    wake.notify_all();
  }

 protected:
  ~PatchSink() override = default;
};

struct ContainerLessClientUpdateImpl::PrefetchedPatch {
  Key patchKey;
  uint64_t size = 0;
  Corvanta::Lock::RefPtr<PatchSink> sink;
  uint64_t id = 0;
};

struct ContainerLessClientUpdateImpl::PatchPrefetch {
  std::deque<PrefetchedPatch> items;  // in the order the entries ask for them
  size_t next = 0;                    // first item not yet taken or passed
  size_t issued = 0;                  // items before this one have requests
  uint64_t bytesAhead = 0;
  // By target: the names of the planned patches' files, noted durably ahead with one sync.
  std::map<std::string, std::string> temps;
};

void ContainerLessClientUpdateImpl::PlanPatches() {
  if (!prefetch_ || !patchManifest_ || !oldEncodingTable_) return;
  std::set<Key> planned;
  for (const kavo::InstallEntry* entry : work_->entries) {
    const std::string source = SafeJoin(params_.sourceFolder, entry->installPath);
    if (source.empty()) continue;
    const VolatileSource* v = FindVolatileSource(patchManifest_.Get(), entry->contentKey, volatileSources_);
    const std::string& base = v ? v->path : source;
    struct stat st;
    Key md5, baseEKey, patchKey;
    uint32_t count = 0;
    uint64_t size = 0;
    // Only bases already hashed: planning must not read files the
    // installation would not.
    if (::stat(base.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !IsMD5Cached(base.c_str(), st) ||
        ComputeCachedFileMD5(base.c_str(), st, md5) != E_SUCCESS || md5 == entry->contentKey)
      continue;
    if (oldEncodingTable_->GetEKeys(md5, nullptr, &baseEKey, 1, &count) != E_SUCCESS || count == 0) continue;
    if (!FindPatch(patchManifest_.Get(), entry->contentKey, baseEKey, patchKey, size)) continue;
    if (!planned.insert(patchKey).second) continue;
    prefetch_->items.push_back({patchKey, size, {}, 0});
    // A name never used (the entry placed otherwise) names no file: a recovery passes it over.
    const std::string target = SafeJoin(params_.installFolder, entry->installPath);
    if (postWork_ && !target.empty()) {
      const std::string temp = kavo_ContainerlessUpdate::MakeTempName(target);
      if (postWork_->NoteNewFileLater(temp)) prefetch_->temps.emplace(target, temp);
    }
  }
  if (postWork_ && !postWork_->SyncNotes()) prefetch_->temps.clear();
  IssuePatches();
}

bool ContainerLessClientUpdateImpl::TakeNotedTemp(const std::string& target, std::string& temp) {
  if (!prefetch_) return false;
  auto it = prefetch_->temps.find(target);
  if (it == prefetch_->temps.end()) return false;
  temp = std::move(it->second);
  prefetch_->temps.erase(it);
  return true;
}

void ContainerLessClientUpdateImpl::IssuePatches() {
  PatchPrefetch& p = *prefetch_;
  while (p.issued < p.items.size() && p.issued - p.next < kPatchesAhead &&
         (p.issued == p.next || p.bytesAhead + p.items[p.issued].size <= kPatchBytesAhead) && !Cancelled()) {
    PrefetchedPatch& item = p.items[p.issued++];
    FileSpan span;
    Key archive;
    const bool inArchive = patchArchiveGroup_ && patchArchiveGroup_->Find(span, &archive, item.patchKey) == E_SUCCESS;
    const Key& urlKey = inArchive ? archive : item.patchKey;
    char cdn[80];
    urlKey.ToCdnPath(cdn, sizeof cdn);
    Corvanta::Lock::RefPtr<PatchSink> sink(new PatchSink);
    sink->pangolinKey = pangolinKey_.get();
    sink->objectKey = urlKey;
    const std::string url = "/" + cdnPath_ + "/patch/" + cdn;
    qhl::DownloadRequest request;
    request.type = qhl::DOWNLOAD_REQ_GET;
    request.path = qhl::URL::FromPath(url.c_str());
    request.offset = inArchive ? span.offset : 0;
    request.size = inArchive ? span.size : item.size;
    request.flags = qhl::DOWNLOAD_FLAG_DISABLE_HOST_RACING;  // as the files' requests
    item.sink = sink;
    item.id = downloader_ ? qhl::Download(*downloader_, request, sink.Get()) : 0;
    if (item.id == 0) {
      std::lock_guard<std::mutex> lock(sink->mutex);
      sink->done = true;
    }
    p.bytesAhead += item.size;
  }
}

void ContainerLessClientUpdateImpl::AwaitPatch(PrefetchedPatch& item, bool cancel) {
  PatchSink& sink = *item.sink;
  std::unique_lock<std::mutex> lock(sink.mutex);
  bool cancelled = false;
  while (!sink.done) {
    if (!cancelled &&
        (cancel || std::chrono::steady_clock::now() - sink.lastProgress > std::chrono::seconds(params_.stallSeconds))) {
      cancelled = true;
      lock.unlock();
      if (downloader_) downloader_->Cancel(item.id);
      lock.lock();
      continue;
    }
    sink.wake.wait_for(lock, std::chrono::milliseconds(500));
  }
}

bool ContainerLessClientUpdateImpl::TakePrefetchedPatch(const Key& patchKey, uint64_t patchSize,
                                                        std::unique_ptr<uint8_t[]>& out) {
  if (!prefetch_) return false;
  PatchPrefetch& p = *prefetch_;
  size_t i = p.next;
  while (i < p.items.size() && !(p.items[i].patchKey == patchKey)) ++i;
  if (i == p.items.size()) return false;
  // Patches planned for entries that did not ask are dropped on the way.
  Corvanta::Lock::RefPtr<PatchSink> sink;
  for (; p.next <= i; ++p.next) {
    PrefetchedPatch& item = p.items[p.next];
    if (p.next >= p.issued) IssuePatches();
    if (!item.sink) return false;  // cancelled
    AwaitPatch(item, p.next < i);
    p.bytesAhead -= item.size;
    if (p.next == i) sink = item.sink;
    item.sink = Corvanta::Lock::RefPtr<PatchSink>();
  }
  IssuePatches();
  if (!sink || sink->GetError() != qhl::DOWNLOAD_OK || sink->data.size() != patchSize) return false;
  uint8_t digest[16];
  Md5State md5;
  md5.Update(sink->data.data(), sink->data.size());
  md5.Final(digest);
  if (patchKey.size < 16 || std::memcmp(digest, patchKey.bytes, 16) != 0) return false;
  out.reset(new uint8_t[patchSize ? patchSize : 1]);
  if (patchSize) std::memcpy(out.get(), sink->data.data(), patchSize);
  return true;
}

void ContainerLessClientUpdateImpl::AbandonPatches() {
  if (!prefetch_) return;
  PatchPrefetch& p = *prefetch_;
  for (size_t i = p.next; i < p.issued; ++i)
    if (p.items[i].sink) AwaitPatch(p.items[i], true);
  prefetch_ = nullptr;
}

Error ContainerLessClientUpdateImpl::InstallEntries(PostWorkArray& list) {
  // Stale temporaries went at the start of the run: by now the old-file
  // strategy may have moved obsolete files aside under temporary names.
  ContainerlessWork& w = *work_;
  if (params_.reporter && !params_.reporter->OnProgress(clupdater::CLU_PHASE_INSTALL, nullptr,
                                                        {w.presentBytes, w.totalBytes, w.downloadEstimate,
                                                         w.diskEstimate, static_cast<uint32_t>(w.entries.size())}))
    return E_CANCEL;
  if (params_.acceptSizeWhenUncached && w.presentBytes == w.totalBytes) return E_SUCCESS;
  // Outlive every request below: their sinks hand finished files over.
  kavo_ContainerlessUpdate::BackgroundFlusher flusher;
  FinishedBatches ended;
  kavo_ContainerlessUpdate::DecodeLanes lanes(DecodeThreads(), kDecodeWaitingBytes);
  PatchPrefetch patches;
  flusher_ = &flusher;
  lanes_ = &lanes;
  prefetch_ = &patches;
  finishedBatches_ = &ended;
  struct Finished {
    ContainerLessClientUpdateImpl* self;
    ~Finished() {
      self->AbandonPatches();
      self->lanes_ = nullptr;
      self->flusher_ = nullptr;
      self->finishedBatches_ = nullptr;
    }
  } finished{this};
  PlanPatches();
  EntryFetches host(*this, list, ended);
  FetchScheduler fetches(host);
  for (kavo::InstallEntry* entry : w.entries) {
    if (Cancelled()) return fetches.Abandon(E_CANCEL);
    uint64_t fetched = 0, unplanned = 0;
    auto pending = std::make_unique<PendingFetch>();
    Error r = InstallEntry(*entry, list, fetched, unplanned, *pending);
    if (r == E_EXISTS) continue;
    if (r == E_ASYNC) {
      const auto into = [&](FetchScheduler::Batch& b) {
        static_cast<FetchBatch&>(b).fetches.push_back(std::move(pending));
      };
      r = pending->wholeFile ? fetches.AddFetch({pending->inArchive, pending->urlKey, pending->span}, into)
                             : fetches.AddPatched(into);
      if (r != E_SUCCESS) return fetches.Abandon(r);
      continue;
    }
    if (r == E_SUCCESS) r = AccountEntry(*entry, fetched, unplanned, host.unplannedTotal);
    if (r != E_SUCCESS) return fetches.Abandon(Cancelled() ? E_CANCEL : r);
  }
  if (Error r = fetches.Finish(); r != E_SUCCESS) return fetches.Abandon(r);
  return E_SUCCESS;
}

}  // namespace kavo
