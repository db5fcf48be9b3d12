/*
 * Puts streamed files on top of an ordinary file stack: paths the manifest lists as enabled are
 * handled here, others go to the lower layer. Opening makes one shared handle per file key and
 * ties it to a storage entry backed by a partial file. Positioned reads go through FetchData,
 * which takes present data from the partial file and missing data over HTTP, and keeps what it
 * fetched for later reads. PushLayer must come before PopLayer, which takes the layer off the
 * stack and then runs its shutdown.
 */
#include "base/streaming/layer/StreamedFileLayer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/file/CurrentStack.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/file/Handle.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/core/StreamedFile.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/manifest/ManifestInfo.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "base/streaming/storage/PartialFile.h"
#include "base/streaming/storage/SplitPartialFile.h"
#include "base/streaming/storage/StorageEntry.h"
#include "base/streaming/storage/internal/ManifestLock.h"

namespace FileStack_Streaming {

using Corvanta::File::Dispatch;
using Corvanta::File::FileInfo;
using Corvanta::File::Layer;
using Corvanta::File::Request;
namespace Storage = Corvanta::Storage;

namespace {

constexpr int32_t kFetchErrorCode = 104;
constexpr int32_t kFetchErrorCategory = 4;
constexpr int32_t kOpenErrorCategory = 20;

// Open streamed handles by file key; every open of a key shares one handle.
struct OpenFiles {
  // Covers the map and the openCount of the files in it.
  std::recursive_mutex mutex;
  std::map<int32_t, StreamedFile*> byKey;
};

// Made on first use and deleted at shutdown. The pointer has a mutex of its own, g_openFilesMade,
// because the one inside the object cannot guard the object's existence.
OpenFiles* g_openFiles = nullptr;
std::mutex g_openFilesMade;
std::atomic<bool> g_flushOnClose{false};

OpenFiles& Registry() {
  std::lock_guard<std::mutex> guard(g_openFilesMade);
  if (!g_openFiles) g_openFiles = new OpenFiles;
  return *g_openFiles;
}

// What the manifest says of a path; listed only for an enabled file item.
struct ItemFacts {
  bool listed = false;
  int64_t size = 0;
  int32_t version = 0;
};

// Copies the facts out under the manifest's lock, so callers work on a snapshot without holding
// it. Key 0, an unknown key and a disabled item all come back unlisted, which sends the caller to
// the lower layer.
ItemFacts LookUp(int32_t key) {
  ItemFacts facts;
  if (key == 0) return facts;
  std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
  Corvanta::Streaming::ManifestInfo* manifest = Corvanta::Streaming::GetManifest();
  auto found = manifest->files.find(key);
  if (found == manifest->files.end() || !found->second.enabled) return facts;
  facts.listed = true;
  facts.size = found->second.size;
  facts.version = found->second.fileVersion;
  return facts;
}

ItemFacts LookUpPath(const char* path) { return path ? LookUp(GetFileKey(path)) : ItemFacts{}; }

void FetchFailed(const char* what, uint64_t offset, uint64_t amount) {
  char message[256];
  std::snprintf(message, sizeof message, "FetchData - fail to fetch %s: offset %lld amount %lld", what,
                static_cast<long long>(offset), static_cast<long long>(amount));
  Corvanta::PushError(kFetchErrorCode, message, kFetchErrorCategory);
}

// Reads whole chunks straight into the caller's buffer and then stores them locally. FetchData
// passes an offset on a chunk boundary and a length that is a multiple of the chunk size.
bool FetchAligned(Storage::StorageEntry* entry, uint64_t offset, uint64_t length, uint8_t* out) {
  if (!entry->httpSource || !entry->httpSource->Read(out, offset, length)) return false;
  Storage::StorageCache& cache = Storage::GetStorageCache();
  // Rounds up to whole slots: for 16384-byte chunks, 32768 bytes give (32768 + 16383) / 16384 = 2.
  // A run longer than kMaxRunLength is not requested and takes the direct write below.
  const uint64_t slotsWanted = (length + entry->chunkSize - 1) / entry->chunkSize;
  Storage::SlotRun slots = slotsWanted <= Storage::kMaxRunLength
                               ? Storage::AllocateExactSlots(cache, static_cast<uint32_t>(slotsWanted))
                               : 0;
  if (slots == 0) {
    // No room in the cache: the reader writes the chunks itself.
    entry->WriteLocal(out, offset, length);
    return true;
  }
  // The queued write gets a copy in cache slots, because the caller may reuse its own buffer as
  // soon as the read returns.
  std::memcpy(Storage::GetSlotAddress(cache, slots), out, length);
  Storage::QueueWrite(entry, nullptr, offset, static_cast<uint32_t>(length), slots);
  Storage::ReleaseSlots(cache, slots);
  return true;
}

// Serves a piece that lies within one chunk. The whole chunk is fetched into a slot, so it can be
// stored complete, and only the wanted bytes are copied out. Without a free slot the fetch fails;
// there is no direct path as in FetchAligned.
bool FetchUnaligned(Storage::StorageEntry* entry, uint64_t offset, uint64_t length, uint8_t* out) {
  if (!entry->httpSource) return false;
  const uint64_t chunk = entry->chunkSize;
  const uint64_t start = offset / chunk * chunk;
  // The file's last chunk may be short: with size 40000 and 16384-byte chunks, the one starting at
  // 32768 has 7232 bytes.
  const uint64_t chunkLength = std::min(chunk, entry->size - start);
  Storage::StorageCache& cache = Storage::GetStorageCache();
  Storage::SlotRun slot = Storage::AllocateExactSlots(cache, 1);
  if (slot == 0) return false;
  uint8_t* address = Storage::GetSlotAddress(cache, slot);
  const bool ok = entry->httpSource->Read(address, start, chunkLength);
  if (ok) {
    std::memcpy(out, address + (offset - start), length);
    Storage::QueueFetchedWrite(entry, nullptr, start, static_cast<uint32_t>(chunkLength), slot);
  }
  Storage::ReleaseSlots(cache, slot);
  return ok;
}

// Gathers the lower layer's entries into the map passed as userData; a null name is stored as an
// empty one.
bool CollectEntry(Corvanta::File::DirectoryEntry* entry) {
  auto* names = static_cast<std::map<std::string, bool>*>(entry->userData);
  names->emplace(entry->name ? entry->name : "", entry->isDirectory != 0);
  return true;
}

// The shut-down request reaches the layer once through the stack and once
// through the temporary copy made when the layer is popped.
void CloseEveryHandle() {
  std::lock_guard<std::mutex> made(g_openFilesMade);
  // Finding no registry means no streamed file is open, which is also how the second shutdown call
  // ends.
  if (!g_openFiles) return;
  {
    // This guard has its own scope because it must unlock before the registry that contains the
    // mutex is deleted.
    std::lock_guard<std::recursive_mutex> guard(g_openFiles->mutex);
    for (auto& [key, file] : g_openFiles->byKey) StreamedFile::Destroy(file);
    g_openFiles->byKey.clear();
  }
  delete g_openFiles;
  g_openFiles = nullptr;
}

}  // namespace

// Walks the range piece by piece, each piece either wholly local or wholly remote, until the
// amount is met. The first failing piece ends the read with false, although earlier pieces are
// already in the buffer. An entry without a partial file is read directly from its HTTP source.
bool FetchData(Storage::StorageEntry* entry, uint64_t offset, uint64_t* amount, void* buffer) {
  if (!entry || !buffer || !amount || offset >= entry->size) return false;
  // A read across the end is shortened, and the caller learns the new amount: size 100, offset 90
  // and amount 50 give 10.
  if (offset + *amount > entry->size) *amount = entry->size - offset;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!entry->GetPartialFile()) return Storage::HttpSourceRead(entry, out, {offset, *amount, 0, false});

  const uint64_t chunk = entry->chunkSize;
  uint64_t remaining = *amount;
  bool haveRun = false;
  uint64_t runStart = 0, runEnd = 0;
  while (remaining > 0) {
    // The missing run is looked up again only once the offset has passed its end, so one lookup
    // serves several fetches.
    if (!haveRun || offset >= runEnd) {
      Storage::StorageRange run = Storage::NextMissingRun(entry, offset, remaining, false);
      haveRun = true;
      // With nothing missing, both ends are set to offset; this empty run marks all the remaining
      // bytes as local.
      runStart = run.count ? run.offset : offset;
      runEnd = run.count ? run.offset + run.count : offset;
    }
    uint64_t length;
    bool ok;
    if (runEnd == runStart || offset < runStart) {
      // Local data reaches to the end of the request, or to where the missing run begins.
      length = runEnd == runStart ? remaining : std::min(remaining, runStart - offset);
      ok = entry->ReadLocal(out, offset, length);
      if (!ok) FetchFailed("local data", offset, length);
    } else {
      length = std::min(remaining, runEnd - offset);
      if (offset % chunk != 0 || length < chunk) {
        // Stops at the next chunk boundary so that later pieces can be aligned. With 16384-byte
        // chunks and 30000 missing bytes from 20000, this step takes 12768 bytes up to 32768, the
        // aligned branch takes 16384, and the last 848 come through here again.
        length = std::min(length, chunk - offset % chunk);
        ok = FetchUnaligned(entry, offset, length, out);
        if (!ok) FetchFailed("remote unaligned data", offset, length);
      } else {
        // Drops the incomplete chunk at the end, which the next round handles as unaligned; length
        // is at least one chunk here, so the result is never 0.
        length = length / chunk * chunk;
        ok = FetchAligned(entry, offset, length, out);
        if (!ok) FetchFailed("remote aligned data", offset, length);
      }
    }
    if (!ok) return false;
    offset += length;
    out += length;
    remaining -= length;
  }
  return true;
}

// Unlisted paths are opened by the lower layer. For a listed one, the first open builds the handle
// and later opens of the same key only raise its count.
bool StreamingOpen(Layer* self, Request& request) {
  const int32_t key = request.path ? GetFileKey(request.path) : 0;
  const ItemFacts item = LookUp(key);
  if (!item.listed) return Dispatch(self->lower, request);

  OpenFiles& registry = Registry();
  // Held for the whole open, so two threads opening the same key cannot both build a handle.
  std::lock_guard<std::recursive_mutex> guard(registry.mutex);
  auto open = registry.byKey.find(key);
  if (open != registry.byKey.end()) {
    ++open->second->streaming.openCount;
    request.handle = &open->second->handle;
    return true;
  }
  StreamedFile* file = StreamedFile::Create(request.path, item.size);
  Storage::StorageEntry* entry = Storage::StorageHandle::Open(key, false);
  const uint64_t size = static_cast<uint64_t>(item.size);
  // An entry that already has a partial file for the same path, size and version is used as it is;
  // otherwise a partial file is opened through the lower layer and attached together with the
  // entry's sources.
  if (file && entry && !(entry->GetPartialFile() && entry->Matches(request.path, size, item.version))) {
    Storage::PartialFileBase* partial =
        (request.mode & kSplitPartialFileMode)
            ? static_cast<Storage::PartialFileBase*>(
                  Storage::OpenSplitPartialFile(self->lower, request.path, size, item.version, nullptr))
            : Storage::OpenPartialFile(self->lower, request.path, size, item.version, nullptr);
    if (partial) {
      Storage::SetPartialFile(entry, partial, size);
      Storage::SetCacheSource(entry);
      Storage::SetHttpSource(entry, key, size);
    } else {
      Storage::StorageHandle::ReleaseEntry(entry);
      // Cleared so that the shared failure branch below does not release the entry a second time.
      entry = nullptr;
    }
  }
  if (!file || !entry) {
    Corvanta::PushError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file", kOpenErrorCategory);
    Storage::StorageHandle::ReleaseEntry(entry);
    StreamedFile::Destroy(file);
    return false;
  }
  // The file takes over the reference obtained from Open, so nothing is released on the success
  // path.
  StreamedFile::SetEntry(file, entry);
  file->streaming.storage.fileKey = key;
  file->streaming.openCount = 1;
  registry.byKey.emplace(key, file);
  request.handle = &file->handle;
  return true;
}

bool StreamingClose(Layer* self, Request& request) {
  // The flush comes first, while the handle is still valid, and applies to plain handles as well.
  if (g_flushOnClose.load() && request.handle) Corvanta::File::Flush(request.handle);
  StreamedFile* file = StreamedFile::FromHandle(request.handle);
  if (!file) return Dispatch(self->lower, request);
  {
    OpenFiles& registry = Registry();
    std::lock_guard<std::recursive_mutex> guard(registry.mutex);
    // Other opens still share this handle, so it stays registered and alive until the last close.
    if (--file->streaming.openCount > 0) return true;
    auto found = registry.byKey.find(file->streaming.storage.fileKey);
    if (found != registry.byKey.end() && found->second == file) registry.byKey.erase(found);
  }
  // Destroyed after the registry is unlocked; the key is already gone from the map, so a new open
  // cannot pick this record up.
  StreamedFile::Destroy(file);
  return true;
}

// Streamed handles support reads at a given offset only; a sequential read on one is refused.
bool StreamingRead(Layer* self, Request& request) {
  if (Storage::IsStreamedHandle(request.handle)) return false;
  return Dispatch(self->lower, request);
}

// Find returns the entry with a reference of its own, which keeps it alive during the fetch even
// if the handle is closed, and which is released on success and failure alike.
bool StreamingReadAt(Layer* self, Request& request) {
  Storage::StorageEntry* entry = Storage::StorageHandle::Find(request.handle);
  if (!entry) return Dispatch(self->lower, request);
  // A negative count becomes 0. On success, count is replaced by the amount really delivered,
  // which is smaller near the end of the file.
  uint64_t amount = request.count > 0 ? static_cast<uint64_t>(request.count) : 0;
  bool ok = request.value >= 0 && FetchData(entry, static_cast<uint64_t>(request.value), &amount, request.buffer);
  if (ok) request.count = static_cast<int32_t>(amount);
  entry->Release();
  return ok;
}

// Streamed files are read-only to callers, so the write fails here and does not reach the lower
// layer.
bool StreamingWriteAt(Layer* self, Request& request) {
  if (StreamedFile::FromHandle(request.handle)) return false;
  return Dispatch(self->lower, request);
}

bool StreamingPathType(Layer* self, Request& request) {
  if (!request.info) request.info = &request.inlineInfo;
  if (!request.path) {
    request.info->pathType = Corvanta::File::PATH_MISSING;
    return true;
  }
  const ItemFacts item = LookUpPath(request.path);
  if (!item.listed) return Dispatch(self->lower, request);
  // A listed item of size 0 stands for a directory.
  request.info->pathType = item.size != 0 ? Corvanta::File::PATH_FILE : Corvanta::File::PATH_DIRECTORY;
  return true;
}

// A path is answered from the manifest, a streamed handle from its cached information. With
// neither path nor handle the request succeeds unchanged.
bool StreamingFileInfo(Layer* self, Request& request) {
  if (request.path) {
    const ItemFacts item = LookUpPath(request.path);
    if (!item.listed) return Dispatch(self->lower, request);
    // The layer below still sees the query, on a copy, so that its answer
    // (the partial file's own size) cannot replace the manifest's.
    Request below = request;
    below.info = &below.inlineInfo;
    Dispatch(self->lower, below);
    if (!request.info) request.info = &request.inlineInfo;
    FileInfo& info = *request.info;
    info = FileInfo{};
    info.name = request.path;
    info.size = item.size;
    info.secondSize = item.size;
    info.attributes = FileInfo::ATTRIBUTE_FILE;
    info.pathType = item.size <= 0 ? Corvanta::File::PATH_DIRECTORY : Corvanta::File::PATH_FILE;
    info.regularFile = item.size > 0;
    return true;
  }
  if (!request.handle) return true;
  StreamedFile* file = StreamedFile::FromHandle(request.handle);
  if (!file) return Dispatch(self->lower, request);
  // Sizes are refreshed from the manifest on each query; if the item is no longer listed, the
  // handle keeps the sizes it had.
  const ItemFacts item = LookUp(file->streaming.storage.fileKey);
  if (item.listed) {
    file->handle.info.size = item.size;
    file->handle.info.secondSize = item.size;
  }
  request.info = &file->handle.info;
  return true;
}

// Merges the lower layer's entries with the manifest's before calling the caller back. The map
// removes duplicates and sorts by name.
bool StreamingListDirectory(Layer* self, Request& request) {
  std::map<std::string, bool> names;
  Request below = request;
  below.callback = CollectEntry;
  below.userData = &names;
  Dispatch(self->lower, below);  // a folder that exists only in the manifest still lists
  if (request.path) {
    std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
    Corvanta::Streaming::ManifestInfo* manifest = Corvanta::Streaming::GetManifest();
    // emplace keeps an existing name, so what the lower layer said about it stands.
    for (const std::string& name : manifest->ListDirectory(request.path)) names.emplace(name, false);
    // Only the first level below the folder is an entry of it.
    for (const std::string& folder : manifest->ListSubdirectories(request.path)) {
      // Cuts at the first slash: "maps/north/a" gives "maps", and a name without a slash is kept
      // whole.
      std::string first = folder.substr(0, folder.find('/'));
      if (!first.empty()) names.emplace(first, true);
    }
  }
  for (const auto& [name, isDirectory] : names) {
    char copied[1024];
    std::snprintf(copied, sizeof copied, "%s", name.c_str());
    Corvanta::File::DirectoryEntry entry{request.path, copied, request.userData,
                                         static_cast<uint8_t>(isDirectory ? 1 : 0)};
    // The caller's callback can stop the listing by returning false, and the request then returns
    // false too.
    if (!request.callback || !request.callback(&entry)) return false;
  }
  return true;
}

// Deleting a listed path reports success without removing anything or asking the lower layer.
bool StreamingDelete(Layer* self, Request& request) {
  if (LookUpPath(request.path).listed) return true;
  return Dispatch(self->lower, request);
}

bool StreamingFlush(Layer* self, Request& request) {
  Storage::StorageEntry* entry = Storage::StorageHandle::Find(request.handle);
  if (!entry) {
    // A streamed handle without a storage entry has nothing to flush.
    if (StreamedFile::FromHandle(request.handle)) return true;
    // A plain file's flush still reaches its disk.
    return Dispatch(self->lower, request);
  }
  Storage::FlushEntry(entry);
  entry->Release();
  return true;
}

// Streaming is shut down before the open handles are destroyed, whatever their open counts, and
// then the request goes on to the lower layer.
bool StreamingShutdown(Layer* self, Request& request) {
  Corvanta::Streaming::ShutdownStreaming();
  CloseEveryHandle();
  return Dispatch(self->lower, request);
}

// Built once, so its address is constant; RemoveLayer relies on that address to recognise this
// layer.
const Corvanta::File::OperationTable* StreamingTable() {
  static const Corvanta::File::OperationTable table = [] {
    using namespace Corvanta::File;
    OperationTable t{};
    t.slots[SlotOf(OP_CLOSE)] = StreamingClose;
    t.slots[SlotOf(OP_PROCESS_DIRECTORY)] = StreamingListDirectory;
    t.slots[SlotOf(OP_GET_PATH_TYPE)] = StreamingPathType;
    t.slots[SlotOf(OP_FLUSH)] = StreamingFlush;
    t.slots[SlotOf(OP_GET_FILE_INFO)] = StreamingFileInfo;
    t.slots[SlotOf(OP_OPEN)] = StreamingOpen;
    t.slots[SlotOf(OP_READ)] = StreamingRead;
    t.slots[SlotOf(OP_READ_AT)] = StreamingReadAt;
    t.slots[SlotOf(OP_DELETE)] = StreamingDelete;
    t.slots[SlotOf(OP_WRITE_AT)] = StreamingWriteAt;
    t.slots[SlotOf(OP_SHUTDOWN)] = StreamingShutdown;
    return t;
  }();
  return &table;
}

void PushLayer() {
  Corvanta::File::SetStreamedFileTable(StreamingTable());
  Corvanta::File::PushCurrentLayer(StreamingTable());
}

// Takes the layer off only when it is the top one; under another layer it stays in place and the
// result is false.
bool RemoveLayer() {
  Layer* top = Corvanta::File::AcquireStack();
  if (!top || top->source != StreamingTable()) {
    Layer::Release(top);
    return false;
  }
  Layer* stack = top->lower;
  // The lower layer needs a reference of its own before the swap, because it is about to become
  // the stack.
  Layer::AddReference(stack);
  Corvanta::File::SwapStack(stack);  // `stack` now holds the previous top
  Layer::Release(stack);
  // Gives back the reference from AcquireStack; the release before it dropped the one the stack
  // held on this layer.
  Layer::Release(top);
  return true;
}

// The removed layer no longer receives requests from the stack, so the shutdown is sent through a
// temporary layer with the same table and nothing below it.
bool PopLayer() {
  if (!RemoveLayer()) return false;
  Layer* temporary = Layer::Create(StreamingTable(), nullptr);  // holds one reference
  Request request;
  request.op = Corvanta::File::OP_SHUTDOWN;
  Dispatch(temporary, request);
  Layer::Release(temporary);
  return true;
}

}  // namespace FileStack_Streaming

namespace Corvanta::Streaming {

// While streaming is disabled, the path gets no key and the manifest is not consulted.
bool IsStreamedPath(const char* path) { return IsStreamingEnabled() && FileStack_Streaming::LookUpPath(path).listed; }

void SetFlushOnClose(bool flush) { FileStack_Streaming::g_flushOnClose.store(flush); }

}  // namespace Corvanta::Streaming
