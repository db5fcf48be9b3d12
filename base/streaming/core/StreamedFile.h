#pragma once

#include <cstdint>

#include "base/file/Handle.h"
#include "base/streaming/locality/ArchiveLocality.h"

namespace FileStack_Streaming {

// What a streamed handle carries beyond a plain one.
struct StreamingPart {
  Corvanta::Storage::StorageHandle storage;
  int32_t openCount = 0;
};

// The handle the open of a streamed path gives: a file handle without a
// descriptor whose cached information describes the manifest's file, with a
// streaming part; the path follows the record in the same allocation.
struct StreamedFile {
  Corvanta::File::Handle handle;
  StreamingPart streaming;

  // Null when the path is null. The handle is known as streamed until Destroy.
  static StreamedFile* Create(const char* path, int64_t size);
  // Releases the storage reference, if any, and frees the record.
  static void Destroy(StreamedFile* file);
  // The streamed file behind a handle, or null for a plain handle.
  static StreamedFile* FromHandle(const Corvanta::File::Handle* handle);
  // Gives the file its storage entry (adopting the caller's reference) and
  // releases the one it had.
  static void SetEntry(StreamedFile* file, Corvanta::Storage::StorageEntry* entry);
  // The handle's storage entry with a new reference, or null.
  static Corvanta::Storage::StorageEntry* AcquireEntry(const Corvanta::File::Handle* handle);
};

}  // namespace FileStack_Streaming
