/*
 * Chooses the proxy for one target URL from environment variables, read afresh through lookup_ on
 * each call. GetProxyInfo picks the variable by the target's scheme, lets loopback hosts and
 * no-proxy matches go direct, then parses the value and has ResolveProxy append the addresses to
 * info.proxies. Unset, excluded and malformed settings all end in FETCH_OK with an empty list; a
 * failed name lookup is the one case that returns an error. The lookup is synchronous, so the
 * caller waits for getaddrinfo.
 */
#include "qhl_dl2/proxy/EnvSyncProxyInfoService.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/string/Compare.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "Downloader";

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix.size() &&
         Corvanta::String::EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string StripBrackets(std::string host) {
  // Turns "[::1]" into "::1" and leaves unpaired brackets alone; the size test also keeps front
  // and back off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool EntryMatches(std::string entry, const std::string& host, uint32_t port) {
  if (entry == "*") return true;
  // An optional ":port", but not the colons of a bare IPv6 address.
  size_t colon = entry.rfind(':');
  bool bracketed = !entry.empty() && entry.front() == '[';
  // A port is cut off only after brackets or when there is a single colon: "example.com:8080"
  // splits, "::2" does not.
  if (colon != std::string::npos && (bracketed || entry.find(':') == colon)) {
    std::string portText = entry.substr(colon + 1);
    // For "[::2]" the last colon lies inside the brackets and the text after it is "2]", so there
    // is no port and the entry stays whole.
    if (bracketed && portText.find(']') != std::string::npos) {
      portText.clear();
    } else {
      entry = entry.substr(0, colon);
      char* end = nullptr;
      unsigned long wanted = std::strtoul(portText.c_str(), &end, 10);
      // An empty port, trailing characters or a different number rule the entry out, so
      // "example.com:8080" does not cover port 80.
      if (portText.empty() || *end != '\0' || wanted != port) return false;
    }
  }
  entry = StripBrackets(entry);
  while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  // An entry of dots alone is empty by now; without this test the suffix would be "." and match a
  // host that ends in a dot.
  if (entry.empty()) return false;
  return Corvanta::String::EqualNoCase(host, entry) || EndsWithNoCase(host, "." + entry);
}

// Every IPv4 or IPv6 stream entry of the resolver's answer, in its order.
bool ResolveProxy(const URL& proxy, const std::string& proxyText, ProxyInfo& info) {
  // Without a port number the service name "http" is passed on, which resolves to port 80.
  std::string service = proxy.Port() != 0 ? std::to_string(proxy.Port()) : "http";
  addrinfo* list = nullptr;
  int rc = getaddrinfo(proxy.Host(), service.c_str(), nullptr, &list);
  if (rc != 0) {
    QHL_LOG(LOG_ERROR, kChannel, "error resolving proxy URL '%s': %s", proxyText, gai_strerror(rc));
    return false;
  }
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // With null hints the resolver can list one address once per socket type; keeping the stream
    // entries stops such repeats from reaching the proxy list.
    if (entry->ai_socktype != 0 && entry->ai_socktype != SOCK_STREAM) continue;
    if (entry->ai_protocol != 0 && entry->ai_protocol != IPPROTO_TCP) continue;
    NetworkAddress address;
    if (NetworkAddress::FromSockAddr(entry->ai_addr, entry->ai_addrlen, &address))
      info.proxies.push_back(address);
    else
      QHL_LOG(LOG_WARNING, kChannel, "error converting network address for proxy URL '%s'", proxyText);
  }
  freeaddrinfo(list);
  return true;
}

}  // namespace

EnvSyncProxyInfoService::EnvSyncProxyInfoService() : lookup_([](const char* name) { return std::getenv(name); }) {}

EnvSyncProxyInfoService::EnvSyncProxyInfoService(Lookup lookup) : lookup_(std::move(lookup)) {}

bool EnvSyncProxyInfoService::IsLoopbackHost(const char* host) {
  if (!host) return false;
  std::string name = StripBrackets(host);
  if (Corvanta::String::EqualNoCase(name, "localhost") || EndsWithNoCase(name, ".localhost")) return true;
  if (name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
  NetworkAddress address = NetworkAddress::Parse(name.c_str());
  return address.type == NET_ADDR_INET4 && address.address[0] == 127;
}

bool EnvSyncProxyInfoService::MatchesNoProxy(const char* list, const char* host, uint32_t port) {
  if (!list || !host) return false;
  std::string name = StripBrackets(host);
  std::string entry;
  // The loop has no end condition because the terminating zero must still flush the last entry. In
  // "a.test, example.com" the comma ends the first entry, the space finds nothing collected, and
  // the zero ends the second.
  for (const char* p = list;; ++p) {
    if (*p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) {
      if (!entry.empty() && EntryMatches(entry, name, port)) return true;
      entry.clear();
      if (*p == '\0') return false;
    } else {
      entry.push_back(*p);
    }
  }
}

FetchError EnvSyncProxyInfoService::GetProxyInfo(const URL& target, ProxyInfo& info) {
  info.Reset();
  info.target = target;
  // Each scheme has its variables; a target without a scheme counts as http.
  const char* scheme = target.Scheme();
  bool secure = scheme && Corvanta::String::CompareNoCase(scheme, "https") == 0;
  if (scheme && !secure && Corvanta::String::CompareNoCase(scheme, "http") != 0) return FETCH_OK;
  const char* variable = secure ? "https_proxy" : "http_proxy";
  const char* value = lookup_(variable);
  // The test is for null, so a lowercase variable that is set but empty still hides the uppercase
  // one.
  if (!value) {
    variable = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
    value = lookup_(variable);
  }
  if (!value) return FETCH_OK;

  // Loopback traffic never leaves the machine, so it never goes through a proxy.
  if (IsLoopbackHost(target.Host())) return FETCH_OK;
  const char* noProxy = lookup_("no_proxy");
  if (!noProxy) noProxy = lookup_("NO_PROXY");
  uint32_t port = target.Port() != 0 ? target.Port() : secure ? 443 : 80;
  if (MatchesNoProxy(noProxy, target.Host(), port)) return FETCH_OK;

  URL proxy = URL::FromCString(value);
  if (!proxy.IsValid()) {
    QHL_LOG(LOG_WARNING, kChannel, "invalid proxy URL '%s' in '%s' environment variable", value, variable);
    return FETCH_OK;
  }
  std::string proxyText = proxy.ToString();
  if (proxy.Scheme() && std::strcmp(proxy.Scheme(), "http") != 0) {
    QHL_LOG(LOG_WARNING, kChannel, "bad scheme in proxy URL '%s' from '%s' environment variable", proxyText, variable);
    return FETCH_OK;
  }
  if (!proxy.Host() || !*proxy.Host()) {
    QHL_LOG(LOG_WARNING, kChannel, "missing hostname in proxy URL '%s' from '%s' environment variable", proxyText,
            variable);
    return FETCH_OK;
  }
  if (!ResolveProxy(proxy, proxyText, info)) return FETCH_ERR_NAME;
  return FETCH_OK;
}

}  // namespace qhl
