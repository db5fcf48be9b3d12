#include "base/streaming/locality/ArchiveLocality.h"

#include "base/streaming/core/StreamedFile.h"
#include "base/streaming/core/StreamingState.h"

namespace Corvanta::Storage {

StorageEntry* StorageHandle::Find(const Corvanta::File::Handle* file) {
    return FileStack_Streaming::StreamedFile::AcquireEntry(file);
}

void StorageHandle::ReleaseEntry(StorageEntry* entry) {
    if (entry) entry->Release();
}

}  // namespace Corvanta::Storage

namespace Corvanta::Streaming {

bool IsStreamingStarted() { return IsStreamingEnabled(); }

bool IsStreamedFile(const Corvanta::File::Handle* file) {
    Corvanta::Storage::StorageEntry* entry = FileStack_Streaming::StreamedFile::AcquireEntry(file);
    if (!entry) return false;
    entry->Release();
    return true;
}

}  // namespace Corvanta::Streaming
