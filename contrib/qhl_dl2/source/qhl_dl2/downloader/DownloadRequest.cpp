/*
 * Turns request types and flag bytes into text, with a fallback for values that have no name.
 */
#include "qhl_dl2/downloader/DownloadRequest.h"

namespace qhl {

const char* DownloadRequestTypeToString(uint32_t type) {
  switch (type) {
    case DOWNLOAD_REQ_NONE:
      return "DOWNLOAD_REQ_NONE";
    case DOWNLOAD_REQ_GET:
      return "DOWNLOAD_REQ_GET";
    case DOWNLOAD_REQ_SIZE:
      return "DOWNLOAD_REQ_SIZE";
    default:
      return "DOWNLOAD_REQ_<unknown>";
  }
}

std::string DownloadRequestFlagsToString(uint8_t flags) {
  static const char* const kNames[] = {"retry", "disable-host-racing", "dynamic"};
  std::string text;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (!(flags & (1u << bit))) continue;
    if (!text.empty()) text += "|";
    // Only bits 0 to 2 have names: 5 gives "retry|dynamic", while 9 gives "retry|bit3".
    text += bit < 3 ? kNames[bit] : "bit" + std::to_string(bit);
  }
  return text.empty() ? "none" : text;
}

}  // namespace qhl
