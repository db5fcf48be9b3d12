#pragma once
// qhl::DownloadRequest: what a caller asks the downloader for.

#include <cstdint>
#include <string>

#include "contrib/qhl_url/URL.h"

namespace qhl {

enum DownloadRequestType : uint32_t {
  DOWNLOAD_REQ_NONE = 0,
  DOWNLOAD_REQ_GET = 1,   // the bytes
  DOWNLOAD_REQ_SIZE = 2,  // only the resource's size
};

// The type's name; "DOWNLOAD_REQ_<unknown>" for any other value.
const char* DownloadRequestTypeToString(uint32_t type);

enum DownloadRequestFlags : uint8_t {
  DOWNLOAD_FLAG_NONE = 0,
  // Repeats an earlier download of the range: no-cache form, one host, pinned
  // once the response begins, the bytes hashed and the outcome analysed.
  DOWNLOAD_FLAG_RETRY = 1,
  // Each start of fetches starts one fetch on one host.
  DOWNLOAD_FLAG_DISABLE_HOST_RACING = 2,
  // Content that may change between responses: one fetch at a time, no soft
  // time-outs, every fetch restarts at the request offset.
  DOWNLOAD_FLAG_DYNAMIC = 4,
};

// The names of the set bits joined with "|" in bit order; "none" for 0.
std::string DownloadRequestFlagsToString(uint8_t flags);

constexpr uint64_t kDownloadSizeUnknown = ~uint64_t{0};

struct DownloadRequest {
  uint32_t type = DOWNLOAD_REQ_GET;
  // Name of a set made by Downloader::GetServerSet; null means "default". The
  // downloader copies the name, so the caller's text may go away at once.
  const char* serverSet = nullptr;
  URL path;  // path and query, joined to each server's prefix
  uint64_t offset = 0;
  uint64_t size = kDownloadSizeUnknown;  // all ones: to the end of the resource
  uint32_t priority = 0;                 // higher first; positive makes priority fetches
  uint8_t flags = DOWNLOAD_FLAG_NONE;

  // The set name the downloader uses: "default" for null.
  std::string ServerSetName() const { return serverSet ? serverSet : "default"; }
};

}  // namespace qhl
