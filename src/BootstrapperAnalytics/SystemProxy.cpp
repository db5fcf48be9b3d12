/*
 * Finds the proxy for a URL from the environment variables. The target's scheme selects the
 * variable, loopback hosts and no_proxy matches rule the proxy out, and the setting is then
 * reduced to one "host:port" entry. On a false return the list is empty, which also covers a URL
 * or a setting that cannot be parsed.
 */
#include "src/BootstrapperAnalytics/SystemProxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "base/string/Compare.h"
#include "qhl_dl2/proxy/EnvSyncProxyInfoService.h"

namespace qha::analytics {
namespace {

constexpr const char* kDefaultProxyPort = "8080";

struct UrlParts {
  std::string scheme, host;
  uint32_t port = 0;
};

bool ParseUrl(const std::string& text, UrlParts& parts, bool schemeOptional) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url) return false;
  // Guessing the scheme lets a proxy be written as plain "proxy.test:3128"; a target URL has to
  // name its own.
  unsigned flags = schemeOptional ? CURLU_GUESS_SCHEME : 0;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return false;
  char* value = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &value, 0) != CURLUE_OK) return false;
  // libcurl allocates each part it returns, so it is copied and then released with curl_free.
  parts.scheme = value;
  curl_free(value);
  if (curl_url_get(url.get(), CURLUPART_HOST, &value, 0) != CURLUE_OK) return false;
  parts.host = value;
  curl_free(value);
  // A target without a port is matched against no_proxy by its scheme's port;
  // a proxy setting without one gets the proxy default instead.
  if (curl_url_get(url.get(), CURLUPART_PORT, &value, schemeOptional ? 0 : CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    curl_free(value);
  }
  return !parts.host.empty();
}

// The lower-case name wins, and an empty variable counts as unset, so the upper-case one is tried
// next.
const char* Variable(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (!value || !*value) value = std::getenv(upper);
  return value && *value ? value : nullptr;
}

}  // namespace

bool FindSystemProxy(const std::string& url, std::vector<std::string>& out) {
  out.clear();
  if (url.empty()) return false;
  UrlParts target;
  if (!ParseUrl(url, target, false)) return false;
  const char* setting = nullptr;
  if (Corvanta::String::CompareNoCase(target.scheme.c_str(), "http") == 0)
    setting = Variable("http_proxy", "HTTP_PROXY");
  else if (Corvanta::String::CompareNoCase(target.scheme.c_str(), "https") == 0)
    setting = Variable("https_proxy", "HTTPS_PROXY");
  // Schemes other than http and https end here too, as no variable was looked up for them.
  if (!setting) return false;
  const char* host = target.host.c_str();
  if (qhl::EnvSyncProxyInfoService::IsLoopbackHost(host)) return false;
  if (qhl::EnvSyncProxyInfoService::MatchesNoProxy(Variable("no_proxy", "NO_PROXY"), host, target.port)) return false;
  UrlParts proxy;
  // A setting of "proxy.test" leaves the port at 0 and gives "proxy.test:8080", while an explicit
  // port is kept.
  if (!ParseUrl(setting, proxy, true)) return false;
  // Only the proxy's address is kept; credentials in the setting are never
  // copied into the answer (nor logged).
  out.push_back(proxy.host + ":" + (proxy.port ? std::to_string(proxy.port) : kDefaultProxyPort));
  return true;
}

}  // namespace qha::analytics
