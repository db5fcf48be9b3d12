#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qha::analytics {

namespace http {
class Request;
}

enum HttpMethod : int { HTTP_GET = 0, HTTP_POST = 1 };

// Where sinks send their requests: jobs run one at a time, in queue order.
class RequestProcessor {
 public:
  using Job = std::function<void()>;

  virtual void Enqueue(Job job) = 0;
  virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, int method) = 0;
  virtual ~RequestProcessor() = default;
};

}  // namespace qha::analytics
