#pragma once

#include <cstdint>

namespace Corvanta::File {
struct Handle;
}

// What the archive library asks the streaming storage about its disk files.
// Until streaming storage runs, no disk file is streamed, no storage entry
// serves one and every range counts as local.
namespace Corvanta::Storage {

// The partially present copy of a streamed file.
class PartialFileBase {
public:
    virtual ~PartialFileBase() = default;
    // Whether every byte of [offset, offset + length) is present locally.
    virtual bool IsRangeLocal(uint64_t offset, uint64_t length) = 0;
    // Marks the range as not present, so the next read fetches it again.
    virtual bool RepairRange(uint64_t offset, uint32_t length, uint32_t flags) = 0;
};

// The streaming-storage entry serving one disk file; counted.
class StorageEntry {
public:
    virtual ~StorageEntry() = default;
    virtual PartialFileBase* GetPartialFile() = 0;
};

struct StorageHandle {
    // The entry serving the file, with a reference; null while streaming
    // storage is not running.
    static StorageEntry* Find(const Corvanta::File::Handle* file);
    static void ReleaseEntry(StorageEntry* entry);
};

}  // namespace Corvanta::Storage

namespace Corvanta::Streaming {

// The process-wide streaming-started flag.
bool IsStreamingStarted();
// Whether the disk file behind the handle is served by streaming storage.
bool IsStreamedFile(const Corvanta::File::Handle* file);

}  // namespace Corvanta::Streaming
