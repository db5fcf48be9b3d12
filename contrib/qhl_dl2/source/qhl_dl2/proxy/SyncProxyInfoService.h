#pragma once
// qhl::SyncProxyInfoService: a blocking proxy source. Lookups may take long
// (a configuration script can run for minutes), so the download stack only
// calls them through the asynchronous service on lookup threads.

#include <memory>

#include "qhl_dl2/fetcher/Fetcher.h"
#include "qhl_dl2/proxy/ProxyInfo.h"

namespace qhl {

class SyncProxyInfoService : public std::enable_shared_from_this<SyncProxyInfoService> {
 public:
  virtual ~SyncProxyInfoService() = default;
  // Fills `info` for `target`. Sources keep no state and may run concurrently.
  virtual FetchError GetProxyInfo(const URL& target, ProxyInfo& info) = 0;

  // The system-settings source, or the environment source where the platform
  // has no system settings.
  static FetchError CreateDefault(std::shared_ptr<SyncProxyInfoService>& out);
};

}  // namespace qhl
