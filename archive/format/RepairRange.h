#pragma once

#include <cstdint>

#include "archive/frame/Archive.h"

inline constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// The name repair lines give a stream: the archive's path for its disk file.
const char* RepairDisplayName(Archive* archive);

// Marks [offset, offset + length) of the archive's disk file (absolute) as
// not present, so the next read fetches it again from the streaming storage.
// A plain local file has no other copy: logs that it cannot be repaired.
bool MarkArchiveRangeForRepair(Archive* archive, uint64_t offset, uint32_t length);
