#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qha::analytics::http {

class Response {
 public:
  virtual ~Response() = default;
  // The HTTP status; 0 when no response arrived.
  virtual int32_t GetStatusCode() const = 0;
};

// One HTTP request of an analytics sink: configured on the queuing thread,
// afterwards touched only by the thread that sends it.
class Request {
 public:
  using Completion = std::function<void(std::shared_ptr<Response>)>;

  virtual ~Request() = default;
  virtual void Prepare() = 0;
  virtual void DisableRedirects() = 0;
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  virtual void SetBody(const void* data, int32_t length, const std::string& contentType) = 0;
  // Transfers the request; the completion (when set) gets the response.
  virtual void Send(const Completion& completion) = 0;
};

}  // namespace qha::analytics::http
