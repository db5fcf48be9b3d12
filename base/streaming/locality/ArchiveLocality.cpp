/*
 * Answers the archive library's questions from the streaming core, taking a storage entry only to
 * see that one exists.
 */
#include "base/streaming/locality/ArchiveLocality.h"

#include "base/streaming/core/StreamedFile.h"
#include "base/streaming/core/StreamingState.h"

namespace Corvanta::Streaming {

bool IsStreamingStarted() { return IsStreamingEnabled(); }

bool IsStreamedFile(const Corvanta::File::Handle* file) {
  Corvanta::Storage::StorageEntry* entry = FileStack_Streaming::StreamedFile::AcquireEntry(file);
  if (!entry) return false;
  // Balances AcquireEntry, or the entry would stay referenced.
  entry->Release();
  return true;
}

}  // namespace Corvanta::Streaming
