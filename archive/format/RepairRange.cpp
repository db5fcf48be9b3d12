#include "archive/format/RepairRange.h"

#include "archive/repair/RepairOnDemand.h"
#include "base/log/perfile/PerFileLog.h"

const char* RepairDisplayName(Archive* archive) {
  System_Ulvik::FileStream* disk = archive->DiskStream();
  return disk != nullptr && disk->name != nullptr ? disk->name : archive->name;
}

bool MarkArchiveRangeForRepair(Archive* archive, uint64_t offset, uint32_t length) {
  System_Ulvik::FileStream* disk = archive->DiskStream();
  if (disk == nullptr) {
    Corvanta::Log::Printf(0, kRepairLogName, "Could not repair because the storage file (\"%s\") is readonly.\n",
                          RepairDisplayName(archive));
    return false;
  }
  // The repair layer marks the section remote, with its log lines and
  // callbacks; it counts from the disk stream's origin.
  return Corvanta::Ulvik::RepairArchiveSection(offset - disk->dataShift, disk, length);
}
