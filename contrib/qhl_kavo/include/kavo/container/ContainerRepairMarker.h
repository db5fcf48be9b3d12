#pragma once

namespace kavo {

// The one-number file "data/VAULTRepair.mrk" under a base path that tells the
// next start of the client handler that local storage needs repair.
enum RepairMarkerValue : int {
  REPAIR_CONTAINER_DAMAGED = 0,
  REPAIR_INVALID_SEGMENT = 1,
  REPAIR_ARCHIVE_INDEX_DAMAGED = 2,
};

// True when the file was written. An empty or null base path gives false.
bool WriteRepairMarker(const char* basePath, int value);
// True when the file exists; the value is its first digit (0 when it has none).
bool HasRepairMarker(const char* basePath, int* value);
// True when the file is gone afterwards.
bool RemoveRepairMarker(const char* basePath);

}  // namespace kavo
