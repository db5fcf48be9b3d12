#pragma once

#include <cstdint>
#include <cstring>

#include "base/string/BigEndian.h"

namespace kavo {

// The 9 leading bytes of a content key, by which the container indexes
// records; compared byte-wise, which is also the sort order.
struct ContainerKey {
  static constexpr uint32_t kSize = 9;
  uint8_t bytes[kSize] = {};
};
// Sign as memcmp's. The index compares keys at every step of its searches and
// merges: eight bytes at once as one big-endian word beat a call to memcmp.
inline int CompareContainerKeys(const uint8_t* a, const uint8_t* b) {
  const uint64_t x = Corvanta::BigEndian::Load64(a), y = Corvanta::BigEndian::Load64(b);
  if (x != y) return x < y ? -1 : 1;
  return int{a[8]} - int{b[8]};
}
inline bool operator==(const ContainerKey& a, const ContainerKey& b) {
  return CompareContainerKeys(a.bytes, b.bytes) == 0;
}

// A location in the data files (or, for some operations, an offset inside a
// key's record) and a size.
struct ContainerFileSpan {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// Container result codes.
enum CE : uint32_t {
  CE_SUCCESS = 0,
  CE_FAILURE = 1,
  CE_INVALID_ARGUMENT = 2,
  CE_EXISTS = 3,
  CE_NOT_FOUND = 4,
  CE_NOT_RESIDENT = 5,
  CE_INSUFFICIENT_CAPACITY = 6,
  CE_DISK_FULL = 7,
  CE_DATA_CORRUPTED = 8,
  CE_PROTOCOL_MISMATCH = 9,
  CE_INTERRUPTED = 10,
  CE_internal_UPDATE_SECTION_FULL = 11,
};
const char* GetContainerErrorName(uint32_t code);

// Index creation result codes.
enum CCE : uint32_t {
  CCE_SUCCESS = 0,
  CCE_NO_INDEX = 1,
  CCE_BAD_INDEX = 2,
  CCE_BAD_INDEX_DIRECTORY = 3,
  CCE_INDEX_CREATE_FAILED = 4,
  CCE_ROLLBACK_FAILED = 5,
  CCE_CREATE_FAILED = 6,
  CCE_SHARED_MEMORY_BIND_FAILURE = 7,
  CCE_PROTOCOL_MISMATCH = 8,
  CCE_WRITER_LOCK_CREATE_FAILED = 9,
  CCE_PATH_TOO_LONG = 10,
  CCE_UNDER_RECONSTRUCTION = 11,
  CCE_INVALID_PATH = 12,
  CCE_INCOMPLETE_RECONSTRUCTION = 13,
  CCE_DISK_FULL = 14,
  CCE_REATTACH_FAILED = 15,
};
const char* GetContainerCreateErrorName(uint32_t code);

}  // namespace kavo
