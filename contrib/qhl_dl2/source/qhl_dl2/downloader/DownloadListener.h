#pragma once
// qhl::DownloadListener: observer of a downloader's servers and stalls. Calls
// arrive on the dispatcher's thread.

#include <cstdint>
#include <memory>

#include "qhl_dl2/downloader/DownloadError.h"
#include "qhl_dl2/downloader/DownloadServerInfo.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

struct DownloadServersReady {
  uint32_t servers = 0;
  uint32_t hosts = 0;
};

class DownloadListener : public std::enable_shared_from_this<DownloadListener> {
 public:
  virtual ~DownloadListener() = default;
  virtual void ServerFailed(const DownloadServerInfo& server, DownloadError error) = 0;
  virtual void ServersReady(const DownloadServersReady& counts) = 0;
  virtual void Stalled(const Duration& duration) = 0;
  virtual void Resumed() = 0;
};

}  // namespace qhl
