/*
 * Chooses the default proxy lookup: the system service, or the Env one if the system service
 * reports the platform as unsupported.
 */
#include "proxy/SyncProxyInfoService.h"

#include "proxy/EnvSyncProxyInfoService.h"
#include "proxy/SystemSyncProxyInfoService.h"

namespace qhl {

standin::FetchError SyncProxyInfoService::CreateDefault(std::shared_ptr<SyncProxyInfoService>& out) {
  standin::FetchError error = SystemSyncProxyInfoService::Create(out);
  // Other errors reach the caller without a fallback.
  if (error != standin::FETCH_ERR_PLATFORM_NOT_SUPPORTED) return error;
  out = std::make_shared<EnvSyncProxyInfoService>();
  return standin::FETCH_OK;
}

}  // namespace qhl
