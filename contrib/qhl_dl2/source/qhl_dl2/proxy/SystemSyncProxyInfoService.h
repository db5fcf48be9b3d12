#pragma once
// qhl::SystemSyncProxyInfoService: proxies from the system's network settings.
// This platform keeps no such settings, so creation reports
// FETCH_ERR_PLATFORM_NOT_SUPPORTED and callers use the environment instead.

#include <memory>

#include "qhl_dl2/proxy/SyncProxyInfoService.h"

namespace qhl {

class SystemSyncProxyInfoService : public SyncProxyInfoService {
 public:
  static FetchError Create(std::shared_ptr<SyncProxyInfoService>& out);
  // Never reached through Create; answers "no proxy" for direct construction.
  FetchError GetProxyInfo(const URL& target, ProxyInfo& info) override;
};

}  // namespace qhl
