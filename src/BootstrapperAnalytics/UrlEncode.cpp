/*
 * Percent-encodes text through libcurl and hands it back as a std::string, empty when there is
 * nothing to encode or curl fails.
 */
#include "src/BootstrapperAnalytics/UrlEncode.h"

#include <curl/curl.h>

#include <climits>

namespace qha::analytics {

std::string UrlEncode(const std::string& text) {
  // libcurl takes the length as an int and reads 0 as a request to call strlen.
  if (text.empty() || text.size() > INT_MAX) return std::string();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return std::string();
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

}  // namespace qha::analytics
