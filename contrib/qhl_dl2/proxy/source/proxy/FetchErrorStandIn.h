#pragma once
// The fetch result codes that proxy lookups report. The HTTP fetcher owns the
// full enumeration; until its header is available here, this stand-in carries
// the same values under its own namespace so nothing clashes with it. Replace
// `standin::FetchError` by `qhl::FetchError` when switching over.

#include <cstdint>

namespace qhl::standin {

enum FetchError : uint32_t {
  FETCH_OK = 0,
  FETCH_CANCELED = 1,
  FETCH_ERR_REJECTED = 2,
  FETCH_ERR_UNKNOWN_ID = 3,
  FETCH_ERR_INVALID_ARGUMENT = 4,
  FETCH_ERR_NOT_FOUND = 5,
  FETCH_ERR_ACCESS_DENIED = 6,
  FETCH_ERR_SERVER = 7,
  FETCH_ERR_PROTOCOL = 8,
  FETCH_ERR_NETWORK = 9,
  FETCH_ERR_NAME = 10,
  FETCH_ERR_TOO_MANY_REQUESTS = 11,
  FETCH_ERR_PLATFORM_NOT_SUPPORTED = 12,
  FETCH_ERR_FAILURE = 13,
};

inline const char* FetchErrorToString(FetchError error) {
  static const char* const kNames[] = {
      "FETCH_OK",           "FETCH_CANCELED",           "FETCH_ERR_REJECTED",
      "FETCH_ERR_UNKNOWN_ID", "FETCH_ERR_INVALID_ARGUMENT", "FETCH_ERR_NOT_FOUND",
      "FETCH_ERR_ACCESS_DENIED", "FETCH_ERR_SERVER",      "FETCH_ERR_PROTOCOL",
      "FETCH_ERR_NETWORK",  "FETCH_ERR_NAME",           "FETCH_ERR_TOO_MANY_REQUESTS",
      "FETCH_ERR_PLATFORM_NOT_SUPPORTED", "FETCH_ERR_FAILURE"};
  return error <= FETCH_ERR_FAILURE ? kNames[error] : "FETCH_ERR_<unknown>";
}

}  // namespace qhl::standin
