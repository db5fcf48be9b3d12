#include "src/Bootstrapper/core/GeoIp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/string/Search.h"
#include "src/Bootstrapper/ErrorCodes.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"

namespace qha {
namespace {

constexpr char kGeoIpPath[] = "/geoip";
constexpr char kRegionHeader[] = "X-Geoip-Region";
constexpr char kCountryHeader[] = "X-Geoip-Country";
constexpr char kDefaultRegion[] = "US";
constexpr long kNoContent = 204;
constexpr int32_t kRedirectLimit = 5;
// The answer is a status and a few headers; one that sends more (redirects
// included) is not a geo-IP answer, and reading it on would only cost time.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// What the header handler keeps of one lookup.
struct HeaderReading {
  geoip::Reply* reply;
  size_t bytes = 0;
};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

geoip::Reply& Cache() {
  static geoip::Reply reply;
  return reply;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Region codes end up in host names: only two or three letters are taken.
bool IsRegionCode(const std::string& text) {
  if (text.size() < 2 || text.size() > 3) return false;
  for (char c : text) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

void TakeLine(std::string_view line, geoip::Reply& reply) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  std::string value(Trim(line.substr(colon + 1)));
  for (char& c : value) c = Corvanta::String::UpperAscii(c);
  if (!IsRegionCode(value)) return;
  if (name == kCountryHeader) {
    reply.country = value;
    if (value == "CN") reply.region = "CN";
  } else if (reply.region.empty() && name == kRegionHeader) {
    reply.region = value == "SEA" ? "SG" : value;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* reading = static_cast<HeaderReading*>(user);
  reading->bytes += size * count;
  if (reading->bytes > kMaxHeaderBytes) return 0;  // ends the transfer
  return geoip::ParseHeaders(data, size * count, *reading->reply);
}

}  // namespace

namespace geoip {

size_t ParseHeaders(const char* data, size_t size, Reply& reply) {
  std::string_view chunk(data, size);
  if (chunk.find('\0') != std::string_view::npos) return 0;
  while (!chunk.empty()) {
    const size_t end = chunk.find('\n');
    std::string_view line = chunk.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    TakeLine(line, reply);
    if (end == std::string_view::npos) break;
    chunk.remove_prefix(end + 1);
  }
  return size;
}

void ResetCache() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache() = Reply{};
}

}  // namespace geoip

std::string GetGeoIpUrl() { return Bootstrapper::GetRedirectServiceAddress() + kGeoIpPath; }

std::pair<std::string, std::string> GetGeoIpInfo() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  geoip::Reply& cache = Cache();
  if (!cache.region.empty()) return {cache.region, cache.country};

  HeaderReading reading{&cache};
  auto configure = [&reading](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reading);
  };
  const auto [result, status] =
      analytics::http::PerformRequest(GetGeoIpUrl(), configure, "GET", {}, "", kRedirectLimit, 1, nullptr, 0);
  if (result != CURLE_OK || status != kNoContent) {
    cache = geoip::Reply{};
    return {kDefaultRegion, ""};
  }
  // The region goes into the patch host; a reply without one gets the default,
  // and the cache stays empty so that the next call asks again.
  if (cache.region.empty()) return {kDefaultRegion, cache.country};
  return {cache.region, cache.country};
}

}  // namespace qha
