#include "base/streaming/locality/ArchiveLocality.h"

// Streaming storage is never started in this program: nothing is streamed.
namespace Corvanta::Storage {

StorageEntry* StorageHandle::Find(const Corvanta::File::Handle*) { return nullptr; }

void StorageHandle::ReleaseEntry(StorageEntry*) {}

}  // namespace Corvanta::Storage

namespace Corvanta::Streaming {

bool IsStreamingStarted() { return false; }

bool IsStreamedFile(const Corvanta::File::Handle*) { return false; }

}  // namespace Corvanta::Streaming
