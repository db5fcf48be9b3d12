#pragma once
// qhl::EnvSyncProxyInfoService: the proxy named by "http_proxy" (or
// "HTTP_PROXY") for http targets and by "https_proxy" (or "HTTPS_PROXY") for
// https targets, except targets matched by "no_proxy" (or "NO_PROXY") and
// loopback targets, which always go direct. The proxy itself is spoken to in
// plain http; https passes it through a CONNECT tunnel.

#include <functional>
#include <string>

#include "qhl_dl2/proxy/SyncProxyInfoService.h"

namespace qhl {

class EnvSyncProxyInfoService : public SyncProxyInfoService {
 public:
  // Reads one variable; null when it is not set.
  using Lookup = std::function<const char*(const char* name)>;

  EnvSyncProxyInfoService();  // the process environment
  explicit EnvSyncProxyInfoService(Lookup lookup);

  FetchError GetProxyInfo(const URL& target, ProxyInfo& info) override;

  // Whether `host` (and `port`, 0 when unknown) matches a no-proxy list:
  // comma or space separated entries, "*" for every host, a domain that also
  // covers its subdomains (a leading "." is optional), an optional ":port".
  static bool MatchesNoProxy(const char* list, const char* host, uint32_t port);
  static bool IsLoopbackHost(const char* host);

 private:
  Lookup lookup_;
};

}  // namespace qhl
