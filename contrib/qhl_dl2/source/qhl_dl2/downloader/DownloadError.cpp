#include "qhl_dl2/downloader/DownloadError.h"

namespace qhl {

const char* DownloadErrorToString(DownloadError error) {
  static const char* const kNames[] = {
      "DOWNLOAD_OK",
      "DOWNLOAD_CANCELED",
      "DOWNLOAD_ERR_FAILURE",
      "DOWNLOAD_ERR_INVALID_ARGUMENT",
      "DOWNLOAD_ERR_REJECTED",
      "DOWNLOAD_ERR_BAD_URL",
      "DOWNLOAD_ERR_NAME_RESOLUTION_FAILED",
      "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED",
      "DOWNLOAD_ERR_NOT_AVAILABLE",
  };
  // The unknown name is shared with the network errors' table.
  return error <= DOWNLOAD_ERR_NOT_AVAILABLE ? kNames[error] : "NET_ERR_<unknown>";
}

}  // namespace qhl
