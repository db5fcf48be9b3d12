/*
 * Turns fetch request types and errors into their names for output, and folds the network layer's
 * errors into the smaller set that fetches report.
 */
#include "qhl_dl2/fetcher/Fetcher.h"

namespace qhl {

// An unknown type gives null, unlike FetchErrorToString below, so a caller must check before
// printing it.
const char* FetchRequestTypeToString(uint32_t type) {
  static const char* const kNames[] = {"FETCH_REQ_NONE", "FETCH_REQ_GET", "FETCH_REQ_SIZE", "FETCH_REQ_CONNECT"};
  return type < 4 ? kNames[type] : nullptr;
}

const char* FetchErrorToString(uint32_t error) {
  // Indexed by the enum's value: the order must follow FetchError, and a new error needs both an
  // entry here and a higher bound in the return.
  static const char* const kNames[] = {"FETCH_OK",
                                       "FETCH_CANCELED",
                                       "FETCH_ERR_REJECTED",
                                       "FETCH_ERR_UNKNOWN_ID",
                                       "FETCH_ERR_INVALID_ARGUMENT",
                                       "FETCH_ERR_NOT_FOUND",
                                       "FETCH_ERR_ACCESS_DENIED",
                                       "FETCH_ERR_SERVER",
                                       "FETCH_ERR_PROTOCOL",
                                       "FETCH_ERR_NETWORK",
                                       "FETCH_ERR_NAME",
                                       "FETCH_ERR_TOO_MANY_REQUESTS",
                                       "FETCH_ERR_PLATFORM_NOT_SUPPORTED",
                                       "FETCH_ERR_FAILURE"};
  return error <= 13 ? kNames[error] : "FETCH_ERR_<unknown>";
}

FetchError FetchErrorFromNetworkError(NetworkError error) {
  switch (error) {
    case NET_OK:
      return FETCH_OK;
    case NET_CANCELED:
      return FETCH_CANCELED;
    // Out of descriptors, buffers or local ports: this machine's shortage,
    // which no host caused and no other host would cure.
    case NET_ERR_INSUFFICIENT_CAPACITY:
      return FETCH_ERR_FAILURE;
    case NET_ERR_NOT_CONNECTED:
    case NET_ERR_ACCESS_DENIED:
    case NET_ERR_CONNECTION_REFUSED:
    case NET_ERR_CONNECTION_RESET:
    case NET_ERR_CONNECTION_ABORTED:
    case NET_ERR_CONNECTION_TIMED_OUT:
    case NET_ERR_UNREACHABLE:
      // Troubles of the connection or route become one error, so a refused and a timed-out
      // connection look the same to the caller.
      return FETCH_ERR_NETWORK;
    case NET_ERR_PROTOCOL:
      return FETCH_ERR_PROTOCOL;
    // Network errors not listed above end up as a general failure, including ones added later.
    default:
      return FETCH_ERR_FAILURE;
  }
}

}  // namespace qhl
