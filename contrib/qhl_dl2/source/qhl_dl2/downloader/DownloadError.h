#pragma once
// qhl::DownloadError: the outcome of a download and of server-set operations.

#include <cstdint>

namespace qhl {

enum DownloadError : uint32_t {
  DOWNLOAD_OK = 0,
  DOWNLOAD_CANCELED = 1,
  DOWNLOAD_ERR_FAILURE = 2,
  DOWNLOAD_ERR_INVALID_ARGUMENT = 3,
  DOWNLOAD_ERR_REJECTED = 4,
  DOWNLOAD_ERR_BAD_URL = 5,
  DOWNLOAD_ERR_NAME_RESOLUTION_FAILED = 6,
  DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED = 7,
  DOWNLOAD_ERR_NOT_AVAILABLE = 8,
};

// The value's name; "NET_ERR_<unknown>" for any other value.
const char* DownloadErrorToString(DownloadError error);

}  // namespace qhl
