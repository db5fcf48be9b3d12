#pragma once

#include <cstdint>

namespace qhl {

enum DriveType : uint32_t {
  DRIVE_INVALID = 0,
  DRIVE_UNKNOWN = 1,
  DRIVE_NETWORK = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOVABLE = 4,
  DRIVE_MEMORY = 5,
};

// "invalid", "unknown", "network", "fixed", "removable", "memory"; null above.
const char* GetDriveTypeName(uint32_t type);

// The type of the volume holding the directory part of path: network for
// the remote file systems, fixed for every other, unknown when the directory
// cannot be resolved or asked.
DriveType GetDriveType(const char* path);

// Whether a file-system type number (statfs f_type) is a remote file system.
bool IsNetworkFileSystem(int64_t fsType);

}  // namespace qhl
