#pragma once
// qhl::DownloadSink: the caller's receiver of one download's bytes. Init runs
// on the caller's thread inside Downloader::Download; Begin, Content and End
// run on the dispatcher's thread, Begin first and End exactly once.

#include <cstdint>

#include "base/lock/RefCounted.h"
#include "contrib/qhl_url/URL.h"
#include "qhl_dl2/downloader/DownloadError.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/net/NetworkAddress.h"

namespace qhl {

struct DownloadResource {
  uint64_t id = 0;
  uint64_t offset = 0;                        // the request offset
  uint64_t size = kDownloadSizeUnknown;       // bytes this download will deliver
  uint64_t totalSize = kDownloadSizeUnknown;  // of the whole resource
};

struct DownloadContent {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint64_t offset = 0;  // of data[0] in the resource
  NetworkAddress host;
  const URL* server = nullptr;  // prefix of the sending host's server
};

class DownloadSink : public Corvanta::Lock::RefCounted {
 public:
  virtual void Init(uint64_t id, const DownloadRequest& request) = 0;
  // False rejects the download (DOWNLOAD_ERR_REJECTED).
  virtual bool Begin(uint64_t id, const DownloadResource& resource) = 0;
  // Blocks arrive in ascending, gap-free order from the request offset.
  virtual bool Content(uint64_t id, const DownloadContent& content) = 0;
  virtual void End(uint64_t id, DownloadError error) = 0;
};

}  // namespace qhl
