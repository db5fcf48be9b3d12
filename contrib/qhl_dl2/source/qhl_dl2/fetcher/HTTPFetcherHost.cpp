/*
 * Sorts requests into hosts, the groups whose requests may share connections, and logs a group's
 * error and redirect counts when it is destroyed. HostFor walks hosts_ and compares address, TLS
 * name, proxy use and tunnel port; only when no entry agrees on all four does it append a new one.
 */
#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"

#include <cstring>

#include "base/log/crv/AnalyticRecord.h"
#include "base/string/Compare.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace {

bool SameAddress(const NetworkAddress& a, const NetworkAddress& b) {
  if (a.type != b.type || a.port != b.port) return false;
  // For any type other than the two IP families n is 0, so memcmp compares nothing and two such
  // addresses are equal once type and port agree.
  size_t n = a.type == NET_ADDR_INET4 ? 4 : a.type == NET_ADDR_INET6 ? 16 : 0;
  return std::memcmp(a.address, b.address, n) == 0;
}

bool IsScheme(const URL& url, const char* scheme) {
  return url.Scheme() != nullptr && Corvanta::String::CompareNoCase(url.Scheme(), scheme) == 0;
}

}  // namespace

HTTPFetcherHost& HTTPFetcherImpl::HostFor(const HTTPFetcherRequest& r) {
  const FetchResource& res = r.request.resource;
  // Only https requests are separated by name. Plain requests to one address and port share a host
  // whatever name their URLs carry, so hostName below is that of the request that came first.
  std::string keyName = IsScheme(res.url, "https") && res.url.Host() ? res.url.Host() : "";
  const bool proxy = (r.request.flags & FETCH_FLAG_PROXY) != 0;
  // A secure origin behind a proxy is reached through a tunnel of its own.
  const uint32_t tunnelPort = proxy && !keyName.empty() ? (res.url.Port() != 0 ? res.url.Port() : 443) : 0;
  for (auto& host : hosts_)
    if (SameAddress(host->address, res.address) &&
        Corvanta::String::CompareNoCase(host->keyName.c_str(), keyName.c_str()) == 0 && host->proxy == proxy &&
        host->tunnelPort == tunnelPort)
      return *host;
  auto host = std::make_unique<HTTPFetcherHost>();
  host->address = res.address;
  host->keyName = keyName;
  host->hostName = res.url.Host() ? res.url.Host() : "";
  host->proxy = proxy;
  host->tunnelPort = tunnelPort;
  // Hosts are held by pointer, so the reference returned stays good when hosts_ grows.
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

HTTPFetcherHost::~HTTPFetcherHost() {
  char address[64];
  this->address.Format(address, sizeof address);
  crv::log::AnalyticRecord record(internal::LOG_INFO, "qhl_downloader", __FILE__, __LINE__,
                                  "|summary=performance%s%s%s%s%s");
  record.AddKeyValue(crv::log::KeyValue<const char*>{"hostip", address})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num3xx", status3xx})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num4xx", status4xx})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num404", status404})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"num5xx", status5xx})
      .Emit();
}

}  // namespace qhl
