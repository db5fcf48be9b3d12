#include "qhl_shmem/DriveType.h"

#include <sys/statfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log/crv/Record.h"

namespace qhl {

const char* GetDriveTypeName(uint32_t type) {
  static const char* const kNames[] = {"invalid", "unknown", "network", "fixed", "removable", "memory"};
  return type < 6 ? kNames[type] : nullptr;
}

bool IsNetworkFileSystem(int64_t fsType) {
  // Linux has no "local volume" flag; the remote file systems are known by
  // their type numbers.
  switch (static_cast<uint32_t>(fsType)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x73757245u:  // Coda
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x00C36400u:  // Ceph
    case 0x01021997u:  // 9P
    case 0x564C:       // NCP
    case 0x47504653u:  // GPFS
    case 0x013111A8u:  // IBRIX
    case 0x0BD00BD0u:  // Lustre
      return true;
    default:
      return false;
  }
}

DriveType GetDriveType(const char* path) {
  if (path == nullptr || std::strlen(path) > 1024) return DRIVE_UNKNOWN;
  // The folder holding the path's last name: "." when it has none, "/" for a top-level name.
  const char* slash = std::strrchr(path, '/');
  const std::string directory =
      slash == nullptr ? std::string(".") : std::string(path, slash == path ? 1 : slash - path);
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) return DRIVE_UNKNOWN;
  struct statfs fs;
  if (::statfs(resolved, &fs) != 0) {
    int error = errno;
    CRV_LOG(crv::log::LEVEL_ERROR, "Shmem", "failed to determine drive type for path '%s', statfs() error %d (%s)")
        .AddString(path)
        .AddInt(error)
        .AddString(std::strerror(error))
        .Emit();
    return DRIVE_UNKNOWN;
  }
  return IsNetworkFileSystem(static_cast<int64_t>(fs.f_type)) ? DRIVE_NETWORK : DRIVE_FIXED;
}

}  // namespace qhl
