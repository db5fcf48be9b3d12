/*
 * Picks the default blocking source, trying the system settings before the environment.
 */
#include "qhl_dl2/proxy/SyncProxyInfoService.h"

#include "qhl_dl2/proxy/EnvSyncProxyInfoService.h"
#include "qhl_dl2/proxy/SystemSyncProxyInfoService.h"

namespace qhl {

FetchError SyncProxyInfoService::CreateDefault(std::shared_ptr<SyncProxyInfoService>& out) {
  FetchError error = SystemSyncProxyInfoService::Create(out);
  // Success and every other failure are returned as they are; only a missing platform falls back.
  if (error != FETCH_ERR_PLATFORM_NOT_SUPPORTED) return error;
  out = std::make_shared<EnvSyncProxyInfoService>();
  return FETCH_OK;
}

}  // namespace qhl
