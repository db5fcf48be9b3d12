/*
 * Tells how much of a streamed file is on the local disk, marks ranges remote and registers
 * partial files. The range queries take a storage entry by path or stream, ask it once and release
 * it. The size query and the registration work on the global manifest instead, under the storage's
 * manifest mutex. Trailers are read through the local file stack.
 */
#include "base/streaming/locality/StreamedFileQueries.h"

#include <mutex>
#include <string>

#include "base/file/CurrentStack.h"
#include "base/file/File.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/core/StreamingState.h"
#include "base/streaming/manifest/ManifestInfo.h"
#include "base/streaming/storage/PartialFile.h"
#include "base/streaming/storage/StorageEntry.h"
#include "base/streaming/storage/internal/ManifestLock.h"
#include "base/streaming/storage/internal/StackIo.h"

namespace Corvanta::Streaming {
namespace {

// The entry of a path: looked up, or made when `create` (the amount and
// remote-marking queries make one for a path storage does not know yet).
Storage::StorageEntry* EntryOf(const char* path, bool create) {
  // A null path maps to key 0 rather than being hashed.
  const int32_t key = path ? FileStack_Streaming::GetFileKey(path) : 0;
  // Open's second argument is the inverse of `create`: true only looks the entry up.
  return Storage::StorageHandle::Open(key, !create);
}

// Reads the trailer of a file opened on the local stack.
bool ReadTrailer(const char* path, uint32_t* chunkSize, uint64_t* size, int32_t* tag) {
  // The acquired layer is released at the end on success and on failure alike.
  File::Layer* stack = File::AcquireLocalStack();
  File::Handle* handle = nullptr;
  // The update mode is tried only after the plain read open fails.
  bool ok = Storage::internal::OpenOn(stack, path, File::MODE_READ_EXISTING_SHARED, &handle) ||
            Storage::internal::OpenOn(stack, path, File::MODE_UPDATE_EXISTING_SHARED, &handle);
  // From here `ok` carries the trailer's result, and the handle is closed whatever that result is.
  if (ok) {
    ok = Storage::ReadPartialFileTrailer(stack, handle, nullptr, chunkSize, size, tag);
    Storage::internal::CloseOn(stack, handle);
  }
  File::Layer::Release(stack);
  return ok;
}

}  // namespace

bool GetStreamedFileSize(const char* path, int64_t* size) {
  if (!path || !IsStreamingEnabled()) return false;
  const int32_t key = FileStack_Streaming::GetFileKey(path);
  // Held until the return, because `found` points into the manifest's map.
  std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
  ManifestInfo* manifest = GetManifest();
  auto found = manifest->files.find(key);
  if (found == manifest->files.end() || !found->second.enabled) return false;
  if (size) *size = found->second.size;
  return true;
}

// The order of the tests decides overlapping cases: with streaming off even a null path gives 1,
// and a null path with an empty range gives -1.
int IsPathRangeLocal(const char* path, uint64_t offset, uint64_t amount) {
  if (!IsStreamingEnabled()) return 1;
  if (!path) return -1;
  if (amount == 0) return 1;
  // Looks up without creating, so that asking does not add an entry.
  Storage::StorageEntry* entry = EntryOf(path, false);
  if (!entry) return 1;
  const bool local = entry->IsRangeLocal(offset, amount);
  entry->Release();
  return local ? 1 : 0;
}

int64_t GetStreamLocalSize(const File::Handle* stream) {
  Storage::StorageEntry* entry = Storage::StorageHandle::Find(stream);
  if (!entry) return -1;
  // Both the size and the count are read before Release, after which the entry must not be
  // touched.
  const int64_t local = static_cast<int64_t>(entry->GetLocalBytesInRange(0, entry->size));
  entry->Release();
  return local;
}

uint64_t GetPathRangeLocalAmount(const char* path, uint64_t offset, uint64_t length) {
  Storage::StorageEntry* entry = path ? EntryOf(path, true) : nullptr;
  if (!entry) return length;
  const uint64_t local = entry->GetLocalBytesInRange(offset, length);
  entry->Release();
  return local;
}

int64_t GetStreamRangeLocalAmount(const File::Handle* stream, uint64_t offset, uint64_t length) {
  Storage::StorageEntry* entry = Storage::StorageHandle::Find(stream);
  if (!entry) return -1;
  const int64_t local = static_cast<int64_t>(entry->GetLocalBytesInRange(offset, length));
  entry->Release();
  return local;
}

bool MarkPathRangeRemote(const char* path, uint64_t offset, uint64_t length) {
  Storage::StorageEntry* entry = path ? EntryOf(path, true) : nullptr;
  if (!entry) return false;
  const bool marked = entry->InvalidateRange(offset, length);
  entry->Release();
  return marked;
}

bool IsPartialFile(const char* path) { return path && ReadTrailer(path, nullptr, nullptr, nullptr); }

bool RegisterPartialFile(const char* path, uint32_t* chunkSize, uint64_t* size, int32_t* tag) {
  // Without a bitfield factory nothing is registered, and the file is not even opened.
  if (!path || !Storage::GetBitfieldFactory()) return false;
  // Read into locals first, so the caller's outputs stay untouched when the trailer cannot be
  // read.
  uint32_t storedChunk = 0;
  uint64_t storedSize = 0;
  int32_t storedTag = 0;
  if (!ReadTrailer(path, &storedChunk, &storedSize, &storedTag)) return false;
  if (chunkSize) *chunkSize = storedChunk;
  if (size) *size = storedSize;
  if (tag) *tag = storedTag;
  const int32_t key = FileStack_Streaming::GetFileKey(path);
  Manifests::FileItem item;
  item.itemName = path;
  item.name = path;
  item.path = "old-version1-base";
  item.transportItem = path;
  item.size = static_cast<int64_t>(storedSize);
  item.fileVersion = storedTag;
  item.flags = 0;
  item.priority = -1;
  char absolute[1024];
  // When the path cannot be made absolute, localPath is left as it was constructed and the item is
  // still registered.
  if (File::GetAbsolutePath(path, absolute, sizeof absolute, false)) {
    item.localPath = absolute;
    for (char& c : item.localPath)
      if (c == '\\') c = '/';
  }
  // The file reads are done by now, so the lock covers only the manifest change. SetFile replaces
  // an item already stored under the key.
  std::lock_guard<std::recursive_mutex> guard(Storage::internal::ManifestMutex());
  GetManifest()->SetFile(key, item);
  return true;
}

}  // namespace Corvanta::Streaming
