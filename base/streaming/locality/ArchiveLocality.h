#pragma once

#include <cstdint>

namespace Corvanta::File {
struct Handle;
}

// What the archive library asks the streaming storage about its disk files.
// While streaming storage does not run, no disk file is streamed, no storage
// entry serves one and every range counts as local.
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

// The streaming-storage entry serving one disk file; counted by its holders.
class StorageEntry {
public:
    virtual ~StorageEntry() = default;
    virtual PartialFileBase* GetPartialFile() = 0;
    virtual void AddRef() = 0;
    // The last release of an idle entry deletes it.
    virtual void Release() = 0;
};

// A streamed file's link to its storage entry: the file key and one counted
// reference to the entry (null until the storage gives one).
struct StorageHandle {
    int32_t fileKey = 0;
    StorageEntry* entry = nullptr;

    // The entry serving the file, with a reference of the caller's own; null
    // for a file that is not streamed or has no entry.
    static StorageEntry* Find(const Corvanta::File::Handle* file);
    static void ReleaseEntry(StorageEntry* entry);
};

}  // namespace Corvanta::Storage

namespace Corvanta::Streaming {

// Whether streaming has been started in this process.
bool IsStreamingStarted();
// Whether the disk file behind the handle is served by streaming storage: it
// was opened as a streamed file and its storage link is set.
bool IsStreamedFile(const Corvanta::File::Handle* file);

}  // namespace Corvanta::Streaming
