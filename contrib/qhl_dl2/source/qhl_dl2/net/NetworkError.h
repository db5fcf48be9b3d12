#pragma once
// qhl::NetworkError: the result code of every network operation of the stack.

#include <cstdint>

namespace qhl {

enum NetworkError : uint32_t {
  NET_OK = 0,
  NET_CANCELED = 1,
  NET_ERR_FAILURE = 2,
  NET_ERR_NOT_CONNECTED = 3,
  NET_ERR_CONNECTED = 4,
  NET_ERR_NOT_IMPLEMENTED = 5,
  NET_ERR_INVALID_ARGUMENT = 6,
  NET_ERR_INSUFFICIENT_CAPACITY = 7,
  NET_ERR_ACCESS_DENIED = 8,
  NET_ERR_CONNECTION_REFUSED = 9,
  NET_ERR_CONNECTION_RESET = 10,
  NET_ERR_CONNECTION_ABORTED = 11,
  NET_ERR_CONNECTION_TIMED_OUT = 12,
  NET_ERR_UNREACHABLE = 13,
  NET_ERR_PROTOCOL = 14,
  NET_ERR_IN_PROGRESS = 15,
  NET_ERR_WOULD_BLOCK = 16,
  NET_ERR_NOT_FOUND = 17,
};

// The value's name, "NET_ERR_<unknown>" for values above 17.
const char* NetworkErrorToString(NetworkError error);

}  // namespace qhl
