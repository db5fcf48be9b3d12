/*
 * Turns an error code into its name by table index, so the table's order must follow the code
 * values.
 */
#include "qhl_shmem/ShmemError.h"

namespace qhl {

const char* GetShmemErrorName(uint32_t code) {
  static const char* const kNames[] = {
      "SHMEM_SUCCESS",      "SHMEM_FAILURE",       "SHMEM_INVALID_DRIVE_TYPE",  "SHMEM_INVALID_ARGUMENT",
      "SHMEM_TIMEOUT",      "SHMEM_ACCESS_DENIED", "SHMEM_DISK_FULL",           "SHMEM_NOT_FOUND",
      "SHMEM_EXISTS",       "SHMEM_BAD_DATA",      "SHMEM_UNSUPPORTED_VERSION", "SHMEM_CAPACITY_EXCEEDED",
      "SHMEM_SEQN_CHANGED",
  };
  // With 13 names, code 12 is the last; 13 gives null.
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

}  // namespace qhl
