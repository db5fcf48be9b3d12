#pragma once
// What a server set needs of the downloader engine that made it.

#include <memory>

#include "qhl_dl2/downloader/DownloadError.h"

namespace qhl {

class Fetcher;
namespace detail {
class DlServerInfo;
}

class DownloadServerSetOwner {
 public:
  virtual ~DownloadServerSetOwner() = default;
  // The fetcher registered for a URL scheme, or none.
  virtual std::shared_ptr<Fetcher> GetFetcher(const char* scheme) = 0;
  // A server's lookup or re-resolution has finished (dispatcher thread).
  virtual void OnServerUpdate(detail::DlServerInfo& server, DownloadError error) = 0;
  // A server was added: readiness has to be announced again.
  virtual void ClearServersReady() = 0;
};

}  // namespace qhl
