/*
 * Turns the server and host lists of one table row into base URLs. Servers are parsed as full URLs
 * and tried first; bare hosts are the fallback and get the http scheme. Each unusable item is
 * logged with its owner and skipped, so the result may be empty.
 */
#include "kavo/info/CDNInfo.h"

#include "base/log/crv/Level.h"
#include "base/log/crv/Record.h"
#include "contrib/qhl_url/URL.h"

namespace kavo {
namespace {

// A server must at least name a host to be asked for anything.
bool Usable(const qhl::URL& url) { return url.IsValid() && url.Host() && *url.Host(); }

void Warn(const char* channel, const char* format, const std::string& text, const std::string& owner,
          crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_WARNING, channel, format, where)
      .AddString(text.c_str())
      .AddString(owner.c_str())
      .Emit();
}

}  // namespace

std::vector<std::string> BuildServerUrls(const std::vector<std::string>& servers, const std::vector<std::string>& hosts,
                                         const std::string& owner, const char* channel) {
  std::vector<std::string> urls;
  for (const std::string& s : servers) {
    qhl::URL url = qhl::URL::FromCString(s.c_str());
    if (Usable(url))
      urls.push_back(url.ToString());
    else
      Warn(channel, "invalid CDN server '%s' in CDN info entry for branch '%s'", s, owner);
  }
  if (!urls.empty()) return urls;
  for (const std::string& h : hosts) {
    qhl::URL url = qhl::URL::FromComponents("http", nullptr, h.c_str(), 0, nullptr, nullptr, nullptr);
    if (Usable(url))
      urls.push_back(url.ToString());
    else
      Warn(channel, "invalid CDN host '%s' in CDN info entry for branch '%s'", h, owner);
  }
  return urls;
}

}  // namespace kavo
