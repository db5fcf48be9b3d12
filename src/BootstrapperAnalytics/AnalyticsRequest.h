#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/BootstrapperAnalytics/HttpRequest.h"
#include "src/BootstrapperAnalytics/PerformRequest.h"

namespace qha::analytics::http {

class AnalyticsResponse : public Response {
 public:
  explicit AnalyticsResponse(int32_t status) : status_(status) {}
  int32_t GetStatusCode() const override { return status_; }

 private:
  int32_t status_;
};

// A request sent with PerformRequest in one attempt. It follows no
// redirects; the first value given for a header name is the one sent.
class AnalyticsRequest : public Request {
 public:
  AnalyticsRequest(std::string url, int method);

  void Prepare() override {}
  void DisableRedirects() override { followRedirects_ = false; }
  void SetHeader(const std::string& name, const std::string& value) override;
  // Copies the bytes; an empty content type is sent as "text/plain".
  void SetBody(const void* data, int32_t length, const std::string& contentType) override;
  void Send(const Completion& completion) override;

  const std::string& Url() const { return url_; }
  const std::string& MethodText() const { return methodText_; }
  const Headers& GetHeaders() const { return headers_; }
  const std::vector<char>& Body() const { return body_; }

 private:
  std::string url_;
  bool followRedirects_ = false;
  std::string methodText_;
  Headers headers_;
  std::vector<char> body_;
};

}  // namespace qha::analytics::http
