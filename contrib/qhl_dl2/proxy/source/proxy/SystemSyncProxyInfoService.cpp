/*
 * Offers no system proxy lookup: Create reports an unsupported platform, and GetProxyInfo succeeds
 * with a reset result naming the target.
 */
#include "proxy/SystemSyncProxyInfoService.h"

namespace qhl {

standin::FetchError SystemSyncProxyInfoService::Create(std::shared_ptr<SyncProxyInfoService>& out) {
  (void)out;
  return standin::FETCH_ERR_PLATFORM_NOT_SUPPORTED;
}

standin::FetchError SystemSyncProxyInfoService::GetProxyInfo(const URL& target, ProxyInfo& info) {
  info.Reset();
  info.target = target;
  return standin::FETCH_OK;
}

}  // namespace qhl
