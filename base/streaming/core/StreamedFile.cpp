/*
 * Creates and destroys streamed file records and answers whether a handle belongs to one. A record
 * is registered by its handle's address, and lookups test that address before treating the handle
 * as a streamed file. The registry's mutex also covers the storage entry pointer, which is
 * replaced under the lock and released after it.
 */
#include "base/streaming/core/StreamedFile.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "base/lock/Mutex.h"

namespace FileStack_Streaming {
namespace {

// Plain and streamed handles share one record type; the registry tells them
// apart without a field in every plain handle. It also orders entry changes
// against lookups from other threads.
struct Registry {
  Corvanta::Lock::Mutex mutex;
  std::unordered_set<const Corvanta::File::Handle*> handles;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // outlives every handle
  return *registry;
}

}  // namespace

// Record and path share one zeroed block, so a single free returns both; the extra byte holds the
// path's terminator. Null is returned when memory runs out.
StreamedFile* StreamedFile::Create(const char* path, int64_t size) {
  if (!path) return nullptr;
  size_t length = std::strlen(path);
  void* block = std::calloc(1, sizeof(StreamedFile) + length + 1);
  if (!block) return nullptr;
  auto* file = new (block) StreamedFile();
  char* inlinePath = static_cast<char*>(block) + sizeof(StreamedFile);
  std::memcpy(inlinePath, path, length + 1);
  file->handle.descriptor = -1;
  file->handle.path = inlinePath;
  file->handle.cached = 1;
  file->handle.info.name = inlinePath;
  file->handle.info.size = size;
  file->handle.info.secondSize = size;
  file->handle.info.attributes = Corvanta::File::FileInfo::ATTRIBUTE_FILE;
  file->handle.info.pathType = Corvanta::File::PATH_FILE;
  file->handle.info.regularFile = 1;
  Registry& registry = GetRegistry();
  std::lock_guard<Corvanta::Lock::Mutex> guard(registry.mutex);
  // Registered last, so a lookup from another thread never meets a half-filled record.
  registry.handles.insert(&file->handle);
  return file;
}

// Unregistering and detaching the entry happen in one locked step: a concurrent AcquireEntry
// either already has its own reference or finds nothing.
void StreamedFile::Destroy(StreamedFile* file) {
  if (!file) return;
  Corvanta::Storage::StorageEntry* entry;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<Corvanta::Lock::Mutex> guard(registry.mutex);
    registry.handles.erase(&file->handle);
    entry = file->streaming.storage.entry;
    file->streaming.storage.entry = nullptr;
  }
  if (entry) entry->Release();
  // The record was built by placement new in calloc memory, so it needs an explicit destructor
  // call and free, not delete.
  file->~StreamedFile();
  std::free(file);
}

StreamedFile* StreamedFile::FromHandle(const Corvanta::File::Handle* handle) {
  if (!handle) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<Corvanta::Lock::Mutex> guard(registry.mutex);
  // Only the address is compared, so a plain handle is never read as a larger record.
  if (!registry.handles.count(handle)) return nullptr;
  // The handle is the record's first member.
  return reinterpret_cast<StreamedFile*>(const_cast<Corvanta::File::Handle*>(handle));
}

void StreamedFile::SetEntry(StreamedFile* file, Corvanta::Storage::StorageEntry* entry) {
  if (!file) return;
  Corvanta::Storage::StorageEntry* previous;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<Corvanta::Lock::Mutex> guard(registry.mutex);
    previous = file->streaming.storage.entry;
    file->streaming.storage.entry = entry;
  }
  // Released outside the lock, so whatever the last release sets off does not run while the
  // registry is held.
  if (previous) previous->Release();
}

Corvanta::Storage::StorageEntry* StreamedFile::AcquireEntry(const Corvanta::File::Handle* handle) {
  if (!handle) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<Corvanta::Lock::Mutex> guard(registry.mutex);
  if (!registry.handles.count(handle)) return nullptr;
  auto* file = reinterpret_cast<const StreamedFile*>(handle);
  Corvanta::Storage::StorageEntry* entry = file->streaming.storage.entry;
  // The reference is added under the lock; otherwise SetEntry or Destroy could release the entry
  // between the read and the add.
  if (entry) entry->AddRef();
  return entry;
}

}  // namespace FileStack_Streaming
