/*
 * Turns a numeric result code into its printable name by looking it up in a fixed table.
 */
#include "kavo/Error.h"

namespace kavo {
namespace {

// Indexed by code + 1.
constexpr const char* kErrorNames[29] = {
    "E_CANCEL",
    "E_SUCCESS",
    "E_FAILURE",
    "E_INVALID_ARGUMENT",
    "E_UNSUPPORTED_QUERY_TYPE",
    "E_INVALID_KEY_FORMAT",
    "E_NOT_FOUND",
    "E_NOT_AVAILABLE",
    "E_EXISTS",
    "E_DELETED",
    "E_IS_DIRECTORY",
    "E_NOT_DIRECTORY",
    "E_END",
    "E_ACCESS_DENIED",
    "E_INSUFFICIENT_CAPACITY",
    "E_DISK_FULL",
    "E_IO_ERROR",
    "E_DATA_ERROR",
    "E_INTERNAL_DATA_ERROR",
    "E_MISSING_CRYPTKEY",
    "E_INVALID_PANGOLINKEY",
    "E_NOT_VERIFIED",
    "E_NOT_ALIGNED",
    "E_ASYNC",
    "E_INVALID_PATH",
    "E_ROLLBACK",
    "E_STORAGE_INIT",
    "E_INVALID_SEGMENT",
    "E_BUSY",
};

}  // namespace

const char* GetErrorName(int code) {
  // The limits mirror the table's 29 slots: -1 reads slot 0 and 27 reads slot 28, so a new code
  // needs a name and a higher limit together.
  if (code < -1 || code > 27) return "<invalid>";
  return kErrorNames[code + 1];
}

}  // namespace kavo
