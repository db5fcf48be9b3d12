#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "kavo/Error.h"
#include "kavo/QueryHandler.h"

namespace kavo {

class AsyncControl;

namespace detail {
class CompletionHandlerImpl;
}

// The top of a handler stack that can answer E_ASYNC: retries corrupt data
// with a refetch, counts asynchronous answers on the query's token and, when
// the answering layer reports its background work done, issues the query
// again and releases the token.
class CompletionHandler : public IQueryHandler {
 public:
  struct Parameters {
    IQueryHandler* inner = nullptr;
    AsyncControl* asyncControl = nullptr;
    // How long a completion waits for its request's E_ASYNC answer to be
    // registered before it gives up.
    std::chrono::milliseconds registrationWait{10000};
  };

  explicit CompletionHandler(const Parameters& params);

  QueryResult Query(const QueryParams& params) override;
  // The background work of the request ended (0: success). Called on the
  // dispatcher thread; may come before the E_ASYNC answer has been registered.
  void OnActionComplete(uint32_t requestId, int32_t result);

  // Requests registered and not yet complete (tests).
  size_t PendingCount();
  size_t PendingCapacity();

 protected:
  ~CompletionHandler() override;

 private:
  std::unique_ptr<detail::CompletionHandlerImpl> impl_;
};

// One reference, or null with E_INVALID_ARGUMENT (no inner handler, or the
// async control already has a completion handler).
CompletionHandler* CreateCompletionHandler(const CompletionHandler::Parameters& params, Error* error);

// The next request id of an asynchronous answer; never 0.
uint32_t NextAsyncRequestId();

namespace internal {
void SetNextAsyncRequestIdForTesting(uint32_t last);
}

}  // namespace kavo
