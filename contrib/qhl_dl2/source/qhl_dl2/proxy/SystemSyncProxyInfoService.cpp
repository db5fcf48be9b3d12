/*
 * Represents system proxy settings on a platform without them: creation always fails and leaves
 * `out` as it was.
 */
#include "qhl_dl2/proxy/SystemSyncProxyInfoService.h"

namespace qhl {

FetchError SystemSyncProxyInfoService::Create(std::shared_ptr<SyncProxyInfoService>& out) {
  (void)out;
  return FETCH_ERR_PLATFORM_NOT_SUPPORTED;
}

FetchError SystemSyncProxyInfoService::GetProxyInfo(const URL& target, ProxyInfo& info) {
  info.Reset();
  info.target = target;
  return FETCH_OK;
}

}  // namespace qhl
