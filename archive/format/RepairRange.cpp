#include "archive/format/RepairRange.h"

#include "base/log/perfile/PerFileLog.h"
#include "base/streaming/locality/ArchiveLocality.h"

const char* RepairDisplayName(Archive* archive) {
    System_Ulvik::FileStream* disk = archive->DiskStream();
    return disk != nullptr && disk->name != nullptr ? disk->name : archive->name;
}

bool MarkArchiveRangeForRepair(Archive* archive, uint64_t offset, uint32_t length) {
    System_Ulvik::FileStream* disk = archive->DiskStream();
    Corvanta::Storage::StorageEntry* entry = Corvanta::Storage::StorageHandle::Find(disk ? disk->osFile : nullptr);
    Corvanta::Storage::PartialFileBase* partial = entry ? entry->GetPartialFile() : nullptr;
    bool marked = false;
    if (partial == nullptr)
        Corvanta::Log::Printf(0, kRepairLogName, "Could not repair because the storage file (\"%s\") is readonly.\n",
                              RepairDisplayName(archive));
    else
        marked = entry->InvalidateRange(offset, length);
    Corvanta::Storage::StorageHandle::ReleaseEntry(entry);
    return marked;
}
