#include "src/BootstrapperAnalytics/AnalyticsRequest.h"

#include <memory>

namespace qha::analytics::http {
namespace {

constexpr int32_t kRedirectLimit = 5;

const char* MethodTextOf(int method) {
  switch (method) {
    case 0:
      return "GET";
    case 1:
      return "POST";
    default:
      return "Unknown HTTP Request";
  }
}

}  // namespace

AnalyticsRequest::AnalyticsRequest(std::string url, int method)
    : url_(std::move(url)), methodText_(MethodTextOf(method)) {}

void AnalyticsRequest::SetHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

void AnalyticsRequest::SetBody(const void* data, int32_t length, const std::string& contentType) {
  if (length > 0 && data) {
    const char* bytes = static_cast<const char*>(data);
    body_.assign(bytes, bytes + length);
  } else {
    body_.clear();
  }
  headers_.emplace("Content-Type", contentType.empty() ? "text/plain" : contentType);
}

void AnalyticsRequest::Send(const Completion& completion) {
  const auto [result, status] =
      PerformRequest(url_, nullptr, methodText_, headers_, std::string(), followRedirects_ ? kRedirectLimit : 0, 1,
                     body_.data(), static_cast<int32_t>(body_.size()));
  (void)result;
  if (completion) completion(std::make_shared<AnalyticsResponse>(status));
}

}  // namespace qha::analytics::http
