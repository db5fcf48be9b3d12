/*
 * Keeps one reference-counted entry per file key and writes fetched chunks to its partial file in
 * the background. Fetched data is queued on the entry while it still sits in cache slots; the
 * storage thread, a flush, the entry's destructor or StopStorage drains the queue in order through
 * WriteQueuedChunks. Queued chunks count as pending, so NextMissingRun can leave them out when it
 * looks for data to fetch. The storage mutex guards the entry map and the queues, while each entry
 * has its own writer and file locks. StartStorageThread must succeed before entries can be opened.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/streaming/core/StreamedFile.h"
#include "base/streaming/core/StreamingSettings.h"
#include "base/streaming/manifest/ManifestInfo.h"
#include "base/streaming/storage/ChunkTally.h"
#include "base/streaming/storage/DownloadStatistics.h"
#include "base/streaming/storage/StorageEntry.h"
#include "base/streaming/storage/StorageRequest.h"
#include "base/streaming/storage/internal/ManifestLock.h"
#include "base/streaming/transport/Transport.h"
#include "base/thread/Thread.h"

namespace Corvanta::Storage {

namespace internal {
std::recursive_mutex& ManifestMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
}  // namespace internal

namespace {

constexpr uint64_t kThreadWriteLimit = 1048576;
constexpr uint64_t kFlushWriteLimit = 10485760;

// Locks that are held together here nest in one order: startStop, the entry's writeMutex, mutex,
// then the entry's fileMutex. Taking them the other way round can deadlock.
struct StorageState {
  std::recursive_mutex startStop;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{true};
  std::recursive_mutex mutex;
  // The map holds no reference of its own: the last Release of an entry takes it out.
  std::map<int32_t, StorageEntry*> entries;
  Corvanta::Event event;
};

StorageState& State() {
  static auto* state = new StorageState;  // entries may be released at exit
  return *state;
}

// Writes through the partial file's whole-chunk path when the range has its
// shape, else through the path that tallies partial chunks.
bool IsWholeChunks(const PartialFileBase* file, uint64_t offset, uint64_t count) {
  const uint32_t chunk = file->GetChunkSize();
  // With chunk size 100 and file size 250, offset 100 count 100 qualifies, and so does offset 200
  // count 50, the short last chunk. Offset 0 count 50 does not, nor does offset 200 count 100,
  // which passes the end.
  return chunk != 0 && offset % chunk == 0 &&
         (count % chunk == 0 ? offset + count <= file->GetSize() : offset + count == file->GetSize());
}

bool WriteToPartialFile(PartialFileBase* file, const void* buffer, uint64_t offset, uint64_t count) {
  return IsWholeChunks(file, offset, count) ? file->WriteChunks(buffer, offset, count)
                                            : file->Write(buffer, offset, count);
}

// Taking the writer lock first waits for a write in progress. The queue is swapped out under the
// storage mutex, then its slots are released and its requests told of the failure outside it.
void DropPendingWrites(StorageEntry* entry) {
  std::lock_guard<std::recursive_mutex> writer(entry->writeMutex);
  std::deque<PendingWrite> dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(State().mutex);
    dropped.swap(entry->pending);
  }
  for (PendingWrite& write : dropped) {
    ReleaseSlots(GetStorageCache(), write.slots);
    if (write.request) CompletePendingPiece(write.request, true);
  }
}

int32_t StorageThreadMain(void*) {
  StorageState& state = State();
  // The outer loop sleeps on the event; the inner one keeps writing until no entry has anything
  // queued. A turn is limited by kThreadWriteLimit, so a stop is noticed between turns without
  // draining a long queue first.
  while (!state.stopping.load()) {
    state.event.Wait();
    while (!state.stopping.load()) {
      StorageEntry* busy = nullptr;
      {
        std::lock_guard<std::recursive_mutex> guard(state.mutex);
        auto found = std::find_if(state.entries.begin(), state.entries.end(),
                                  [](const auto& item) { return !item.second->pending.empty(); });
        if (found == state.entries.end()) break;
        busy = found->second;
        busy->AddRef();  // the entry may lose its other holders while it is written
      }
      WriteQueuedChunks(busy, kThreadWriteLimit);
      busy->Release();
    }
  }
  state.finished.store(true);
  return 0;
}

}  // namespace

// The caller must hold the storage mutex. A chunk is pending when its bytes overlap a queued
// write: with chunk size 100, a write at 200 of length 100 covers chunk 2 but not 3, as 300 < 300
// fails. The empty write of QueueCompletionBehindWrites starts and ends at 0 and so matches no
// chunk.
bool CacheSource::IsPending(uint64_t chunk) const {
  const uint64_t size = m_entry->chunkSize;
  for (const PendingWrite& write : m_entry->pending)
    if (chunk * size < write.offset + write.length && (chunk + 1) * size > write.offset) return true;
  return false;
}

// Moves the start of the range past leading pending chunks and tells whether it moved. With chunk
// size 100, offset 250, count 200 and only chunk 2 pending, the range becomes offset 300, count
// 150. If all its chunks are pending, the start stops at the old end and the count becomes 0.
bool CacheSource::SkipPendingChunks(StorageRange& range) {
  std::lock_guard<std::recursive_mutex> guard(State().mutex);
  const uint64_t size = m_entry->chunkSize;
  if (size == 0 || range.count == 0) return false;
  const uint64_t end = range.offset + range.count;
  uint64_t position = range.offset;
  while (position < end && IsPending(position / size)) position = (position / size + 1) * size;
  if (position == range.offset) return false;
  range.offset = std::min(position, end);
  range.count = end - range.offset;
  return true;
}

// Ends the range before the first pending chunk: with chunk size 100, offset 100, count 300 and
// chunk 2 pending, the count becomes 100. A pending first chunk gives a count of 0, which
// NextMissingRun handles by looking again.
void CacheSource::CutAtPendingChunk(StorageRange& range) {
  std::lock_guard<std::recursive_mutex> guard(State().mutex);
  const uint64_t size = m_entry->chunkSize;
  if (size == 0) return;
  const uint64_t end = range.offset + range.count;
  for (uint64_t position = range.offset; position < end; position = (position / size + 1) * size) {
    if (IsPending(position / size)) {
      range.count = position - range.offset;
      return;
    }
  }
}

// Copies what the request needs from the manifest under its lock, so the transfer itself runs
// without blocking other users of the manifest.
bool HttpSource::Read(void* buffer, uint64_t offset, uint64_t count) {
  Streaming::ManifestInfo* manifest;
  std::string url;
  Streaming::Transport::TransportRequest* request;
  {
    std::lock_guard<std::recursive_mutex> guard(internal::ManifestMutex());
    manifest = Streaming::GetManifest();
    auto item = manifest->files.find(fileKey);
    if (item == manifest->files.end()) return false;
    url = manifest->GetFileUrl(fileKey);
    request = new Streaming::Transport::TransportRequest(manifest->serverList);
    request->url = url;
    request->remotePath = item->second.path + item->second.name;
    request->transport = item->second.transport;
    request->maxRetry = manifest->GetMaxRetry(url.c_str(), fileKey);
  }
  bool ok = true;
  auto* out = static_cast<char*>(buffer);
  while (ok && count > 0) {
    // The piece length is an int, so a large read is split: 2.5 GiB goes out as 1 GiB, 1 GiB and
    // 0.5 GiB.
    const int piece = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
    ok = Streaming::Transport::ReadRange(*request, out, static_cast<int64_t>(fileSize), static_cast<int64_t>(offset),
                                         piece);
    out += piece;
    offset += static_cast<uint64_t>(piece);
    count -= static_cast<uint64_t>(piece);
  }
  delete request;
  if (!ok) {
    std::lock_guard<std::recursive_mutex> guard(internal::ManifestMutex());
    // The manifest is looked up again because its lock was given up during the transfer, and the
    // earlier pointer may no longer be the current one.
    Streaming::GetManifest()->DeactivateServer(url.c_str(), fileKey);
  }
  return ok;
}

StorageEntry::StorageEntry(int32_t key) : key(key), chunkSize(GetStorageCache().chunkSize) {}

StorageEntry::~StorageEntry() {
  // Chunks already fetched are written rather than fetched again next time.
  if (partialFile) WriteQueuedChunks(this, UINT64_MAX);
  DropPendingWrites(this);
  delete partialFile;
  delete cacheSource;
  delete httpSource;
}

// The count drops under the storage mutex, the same one under which Open and the storage thread
// find an entry and add a reference, so an entry cannot be picked up from the map after its last
// release.
void StorageEntry::Release() {
  StorageState& state = State();
  std::unique_lock<std::recursive_mutex> guard(state.mutex);
  if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto found = state.entries.find(key);
  // After StopStorage has cleared the map, a new entry may stand under the same key; the
  // comparison keeps an old one from removing it.
  if (found != state.entries.end() && found->second == this) state.entries.erase(found);
  // The destructor writes to disk and takes the writer lock, which comes before the storage mutex
  // in the lock order.
  guard.unlock();
  delete this;
}

bool StorageEntry::IsWholeFileLocal() { return IsRangeLocal(0, size); }

bool StorageEntry::ReadLocal(void* buffer, uint64_t offset, uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  return partialFile && partialFile->Read(buffer, offset, count);
}

bool StorageEntry::WriteLocal(const void* buffer, uint64_t offset, uint64_t count) {
  // The one writer may put whole chunks on disk without the file lock, so
  // readers of the chunks already there never wait for the disk; the
  // partial file cannot be replaced meanwhile (that takes the writer lock).
  std::lock_guard<std::recursive_mutex> writer(writeMutex);
  PartialFileBase* file = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(fileMutex);
    if (!partialFile) return false;
    if (!IsWholeChunks(partialFile, offset, count)) return WriteToPartialFile(partialFile, buffer, offset, count);
    file = partialFile;
  }
  // The bytes go in first and are marked present afterwards, under the file lock, so a missing
  // chunk does not count as local while it is half written; a failed write leaves it unmarked.
  if (!file->WriteChunkBytes(buffer, offset, count)) return false;
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  file->MarkChunksWritten(offset, count);
  return true;
}

bool StorageEntry::IsRangeLocal(uint64_t offset, uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  return partialFile && partialFile->IsRangeLocal(offset, count);
}

uint64_t StorageEntry::GetLocalBytesInRange(uint64_t offset, uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  return partialFile ? partialFile->GetLocalBytesInRange(offset, count) : 0;
}

bool StorageEntry::InvalidateRange(uint64_t offset, uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  return partialFile && partialFile->InvalidateRange(offset, count);
}

bool StorageEntry::Matches(const char* path, uint64_t fileSize, int32_t tag) {
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  return partialFile && partialFile->Matches(path, fileSize, tag);
}

bool StorageEntry::HasTag(int32_t tag) {
  std::lock_guard<std::recursive_mutex> guard(fileMutex);
  return partialFile && partialFile->HasTag(tag);
}

// Holding startStop keeps a stop from beginning between the checks and the insertion. A non-null
// result carries one reference that the caller must release, for a new entry as for one found.
StorageEntry* StorageHandle::Open(int32_t key, bool lookupOnly) {
  if (key == 0) return nullptr;
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> order(state.startStop);
  if (!state.started.load() || state.stopping.load()) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(state.mutex);
  auto found = state.entries.find(key);
  if (found != state.entries.end()) {
    found->second->AddRef();
    return found->second;
  }
  if (lookupOnly) return nullptr;
  auto* entry = new StorageEntry(key);
  state.entries.emplace(key, entry);
  return entry;
}

StorageEntry* StorageHandle::Find(const Corvanta::File::Handle* file) {
  return FileStack_Streaming::StreamedFile::AcquireEntry(file);
}

void StorageHandle::ReleaseEntry(StorageEntry* entry) {
  if (entry) entry->Release();
}

void SetPartialFile(StorageEntry* entry, PartialFileBase* partialFile, uint64_t size) {
  std::lock_guard<std::recursive_mutex> writer(entry->writeMutex);
  std::lock_guard<std::recursive_mutex> guard(entry->fileMutex);
  entry->size = size;
  if (entry->partialFile != partialFile) delete entry->partialFile;
  entry->partialFile = partialFile;
}

void SetCacheSource(StorageEntry* entry) {
  auto* source = new CacheSource(entry);
  std::lock_guard<std::recursive_mutex> guard(State().mutex);
  delete entry->cacheSource;
  entry->cacheSource = source;
}

void SetHttpSource(StorageEntry* entry, int32_t key, uint64_t size) {
  auto* source = new HttpSource(key, size);
  std::lock_guard<std::recursive_mutex> guard(State().mutex);
  delete entry->httpSource;
  entry->httpSource = source;
}

bool HttpSourceRead(StorageEntry* entry, void* buffer, const StorageRange& range) {
  return entry && entry->httpSource && entry->httpSource->Read(buffer, range.offset, range.count);
}

bool HasEntry(int32_t key) {
  StorageState& state = State();
  if (!IsStorageStarted()) return false;
  std::lock_guard<std::recursive_mutex> guard(state.mutex);
  return state.entries.count(key) != 0;
}

bool IsStorageStarted() {
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> order(state.startStop);
  return state.started.load();
}

bool IsStreamedHandle(const Corvanta::File::Handle* file) {
  StorageEntry* entry = StorageHandle::Find(file);
  if (!entry) return false;
  entry->Release();
  return true;
}

bool LacksPartialFile(const Corvanta::File::Handle* stream) {
  StorageEntry* entry = StorageHandle::Find(stream);
  if (!entry) return true;
  const bool lacks = entry->GetPartialFile() == nullptr;
  entry->Release();
  return lacks;
}

// Adds to the values the pointers already hold, so the caller must initialise them; either pointer
// may be null.
void GetStorageTotals(uint64_t* local, uint64_t* total) {
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.mutex);
  for (auto& [key, entry] : state.entries) {
    std::lock_guard<std::recursive_mutex> file(entry->fileMutex);
    if (!entry->partialFile) continue;
    if (total) *total += entry->size;
    if (local) *local += entry->partialFile->GetLocalByteCount();
  }
}

void ChangeActivityCount(std::atomic<int32_t>* counter, bool leaving) {
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.mutex);
  const int32_t now = leaving ? counter->fetch_sub(1) - 1 : counter->fetch_add(1) + 1;
  if (now == 0) state.event.Signal();
}

bool IsIdle(const std::atomic<int32_t>* counter) { return counter->load() == 0; }

// Finds the next stretch that is neither on disk nor, if skipPending is set, already queued. A
// round skips present chunks, then pending ones, and starts over after a pending skip because the
// chunk behind may be present. It then measures the missing run, cuts it at the next pending chunk
// and aligns it. A count of 0 from the early returns means that nothing is left to fetch in the
// range.
StorageRange NextMissingRun(StorageEntry* entry, uint64_t offset, uint64_t amount, bool skipPending) {
  StorageRange run{offset, amount, 0, false};
  const StorageRange none{offset, 0, 0, false};
  if (!entry->partialFile) return none;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> guard(entry->fileMutex);
      if (!entry->partialFile->SkipPresentChunks(run)) return none;
    }
    if (skipPending && entry->cacheSource && entry->cacheSource->SkipPendingChunks(run)) {
      if (run.count == 0) return none;
      continue;
    }
    const StorageRange missing = run;
    bool beyondEnd;
    {
      std::lock_guard<std::recursive_mutex> guard(entry->fileMutex);
      entry->partialFile->MeasureMissingRun(run);
      beyondEnd = missing.offset >= entry->partialFile->GetSize();
    }
    if (skipPending && entry->cacheSource) entry->cacheSource->CutAtPendingChunk(run);
    if (run.count != 0) break;
    if (beyondEnd) return none;
    // The storage thread wrote or queued the first chunk between the looks
    // above: an empty run here does not mean that nothing is missing behind it.
    run = missing;
  }
  std::lock_guard<std::recursive_mutex> guard(entry->fileMutex);
  entry->partialFile->AlignToChunks(run);
  return run;
}

// The queue holds its own reference on the slots, released once the write is done or dropped. The
// request is referenced and its piece counted before the push, so the storage thread cannot
// complete a piece that has not been counted.
void QueueWrite(StorageEntry* entry, StorageRequest* request, uint64_t offset, uint32_t length, SlotRun slots) {
  PendingWrite write;
  write.slots = ReferenceSlots(GetStorageCache(), RunStart(slots), 0, length);
  write.offset = offset;
  write.length = length;
  if (request) {
    AddRefRequest(request);
    request->pendingPieces.fetch_add(1);
    write.request = request;
  }
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> guard(state.mutex);
  entry->pending.push_back(write);
  state.event.Signal();
}

void QueueFetchedWrite(StorageEntry* entry, StorageRequest* request, uint64_t offset, uint32_t length, SlotRun slots) {
  std::lock_guard<std::recursive_mutex> guard(State().mutex);
  Streaming::CountFetchedBytes(length);
  QueueWrite(entry, request, offset, length, slots);
}

bool QueueCompletionBehindWrites(StorageEntry* entry, StorageRequest* request) {
  std::lock_guard<std::recursive_mutex> guard(State().mutex);
  if (entry->pending.empty()) return false;
  // Written in order, so the chunks waiting now are marked before this comes up.
  QueueWrite(entry, request, 0, 0, 0);
  return true;
}

bool WriteQueuedChunks(StorageEntry* entry, uint64_t limit) {
  // The disk write runs outside the storage mutex, so readers queueing
  // chunks never wait for it; one writer per entry keeps the order.
  std::lock_guard<std::recursive_mutex> writer(entry->writeMutex);
  StorageState& state = State();
  StorageCache& cache = GetStorageCache();
  uint64_t written = 0;
  for (;;) {
    PendingWrite write;
    {
      std::lock_guard<std::recursive_mutex> guard(state.mutex);
      // The limit is tested before a piece is taken, so the last one may pass it. With a limit of
      // 1048576 and pieces of that size, the second is still written, since 1048576 > 1048576 is
      // false, and the third is not. The result tells whether the queue is empty.
      if (entry->pending.empty() || written > limit) return entry->pending.empty();
      // The write stays at the front of the queue until WriteLocal has stored and marked it, so
      // its chunks look pending meanwhile and are not fetched twice.
      write = entry->pending.front();
    }
    const bool ok =
        write.length == 0 || entry->WriteLocal(GetSlotAddress(cache, write.slots), write.offset, write.length);
    {
      std::lock_guard<std::recursive_mutex> guard(state.mutex);
      if (!entry->pending.empty()) entry->pending.pop_front();
    }
    ReleaseSlots(cache, write.slots);
    if (write.request) CompletePendingPiece(write.request, !ok);
    written += write.length;
  }
}

// Drains the queue in steps, giving up the writer lock between them, and then flushes the partial
// file. An entry without one counts as flushed.
bool FlushEntry(StorageEntry* entry) {
  while (!WriteQueuedChunks(entry, kFlushWriteLimit)) {
  }
  std::lock_guard<std::recursive_mutex> writer(entry->writeMutex);
  std::lock_guard<std::recursive_mutex> guard(entry->fileMutex);
  return !entry->partialFile || entry->partialFile->Flush();
}

bool StartStorageThread() {
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> order(state.startStop);
  if (state.started.load()) return true;
  InitStorageCache(GetStorageCache(), Streaming::GetChunkSize());
  if (!state.event.IsValid()) state.event.Create();
  state.stopping.store(false);
  // Cleared before the thread exists, because the thread itself sets it when it ends; clearing it
  // afterwards could wipe that out and leave StopStorage waiting for good.
  state.finished.store(false);
  if (!Corvanta::Thread::CreateDetached(StorageThreadMain, nullptr, "Streaming Storage Thread")) {
    state.finished.store(true);
    return false;
  }
  state.started.store(true);
  return true;
}

// The thread must have ended before its event is closed. Queues it left are then drained here, so
// that requests waiting on them are completed. startStop is held throughout, which keeps other
// threads from opening entries or restarting the storage meanwhile.
void StopStorage() {
  StorageState& state = State();
  std::lock_guard<std::recursive_mutex> order(state.startStop);
  if (!state.started.load()) return;
  state.stopping.store(true);
  state.event.Signal();
  while (!state.finished.load()) Corvanta::Thread::Sleep(10);
  state.event.Close();
  ClearChunkTallies();
  // Entries still held (open handles, requests) leave the map and live on
  // until their last release; dropping them here would free what their
  // holders still use.
  std::vector<StorageEntry*> held;
  {
    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    for (auto& [key, entry] : state.entries) {
      entry->AddRef();
      held.push_back(entry);
    }
    state.entries.clear();
  }
  for (StorageEntry* entry : held) {
    if (entry->GetPartialFile()) WriteQueuedChunks(entry, UINT64_MAX);
    DropPendingWrites(entry);
    entry->Release();
  }
  state.started.store(false);
}

}  // namespace Corvanta::Storage
