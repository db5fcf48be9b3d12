/*
 * Turns a result code into its constant's name by table lookup, with a fixed text for values
 * outside the table.
 */
#include "qhl_dl2/net/NetworkError.h"

namespace qhl {

const char* NetworkErrorToString(NetworkError error) {
  // Indexed by the enum's value, so the order must follow the declaration without gaps: entry 17
  // is NET_ERR_NOT_FOUND.
  static const char* const kNames[] = {
      "NET_OK",
      "NET_CANCELED",
      "NET_ERR_FAILURE",
      "NET_ERR_NOT_CONNECTED",
      "NET_ERR_CONNECTED",
      "NET_ERR_NOT_IMPLEMENTED",
      "NET_ERR_INVALID_ARGUMENT",
      "NET_ERR_INSUFFICIENT_CAPACITY",
      "NET_ERR_ACCESS_DENIED",
      "NET_ERR_CONNECTION_REFUSED",
      "NET_ERR_CONNECTION_RESET",
      "NET_ERR_CONNECTION_ABORTED",
      "NET_ERR_CONNECTION_TIMED_OUT",
      "NET_ERR_UNREACHABLE",
      "NET_ERR_PROTOCOL",
      "NET_ERR_IN_PROGRESS",
      "NET_ERR_WOULD_BLOCK",
      "NET_ERR_NOT_FOUND",
  };
  // Being unsigned, the index needs just the upper bound check.
  uint32_t index = error;
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "NET_ERR_<unknown>";
}

}  // namespace qhl
