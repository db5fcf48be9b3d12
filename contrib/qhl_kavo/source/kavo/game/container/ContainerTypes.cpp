/*
 * Maps numeric result codes to the names of their constants through two tables indexed by the code
 * itself, so the order of the strings must follow the values of the codes. Both lookups return
 * static strings that the caller must not free.
 */
#include "kavo/container/ContainerTypes.h"

namespace kavo {

const char* GetContainerErrorName(uint32_t code) {
  static const char* const kNames[] = {
      "CE_SUCCESS",        "CE_FAILURE",           "CE_INVALID_ARGUMENT",      "CE_EXISTS",
      "CE_NOT_FOUND",      "CE_NOT_RESIDENT",      "CE_INSUFFICIENT_CAPACITY", "CE_DISK_FULL",
      "CE_DATA_CORRUPTED", "CE_PROTOCOL_MISMATCH", "CE_INTERRUPTED",           "CE_internal_UPDATE_SECTION_FULL",
  };
  // The bound comes from the table, so an added name extends it. Codes 0 to 11 have a name here;
  // 12 and above give null.
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

const char* GetContainerCreateErrorName(uint32_t code) {
  static const char* const kNames[] = {
      "CCE_SUCCESS",
      "CCE_NO_INDEX",
      "CCE_BAD_INDEX",
      "CCE_BAD_INDEX_DIRECTORY",
      "CCE_INDEX_CREATE_FAILED",
      "CCE_ROLLBACK_FAILED",
      "CCE_CREATE_FAILED",
      "CCE_SHARED_MEMORY_BIND_FAILURE",
      "CCE_PROTOCOL_MISMATCH",
      "CCE_WRITER_LOCK_CREATE_FAILED",
      "CCE_PATH_TOO_LONG",
      "CCE_UNDER_RECONSTRUCTION",
      "CCE_INVALID_PATH",
      "CCE_INCOMPLETE_RECONSTRUCTION",
      "CCE_DISK_FULL",
      "CCE_REATTACH_FAILED",
  };
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

}  // namespace kavo
