#pragma once

#include <cstdint>

namespace qhl {

enum ShmemError : uint32_t {
  SHMEM_SUCCESS = 0,
  SHMEM_FAILURE = 1,
  SHMEM_INVALID_DRIVE_TYPE = 2,
  SHMEM_INVALID_ARGUMENT = 3,
  SHMEM_TIMEOUT = 4,
  SHMEM_ACCESS_DENIED = 5,
  SHMEM_DISK_FULL = 6,
  SHMEM_NOT_FOUND = 7,
  SHMEM_EXISTS = 8,
  SHMEM_BAD_DATA = 9,
  SHMEM_UNSUPPORTED_VERSION = 10,
  SHMEM_CAPACITY_EXCEEDED = 11,
  SHMEM_SEQN_CHANGED = 12,
};

// The code's name, or null outside the range.
const char* GetShmemErrorName(uint32_t code);

}  // namespace qhl
