#pragma once
// qhl::Fetcher: the transfer engine for one URL scheme. A fetch asks for a
// byte range of a resource from one address and reports through a sink.

#include <atomic>
#include <cstdint>
#include <memory>

#include "contrib/qhl_url/URL.h"
#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/net/NetworkError.h"
#include "qhl_dl2/shared/Action.h"

namespace qhl {

enum FetchRequestType : uint32_t {
  FETCH_REQ_NONE = 0,
  FETCH_REQ_GET = 1,   // the bytes, as GET
  FETCH_REQ_SIZE = 2,  // only size and total, as HEAD
  // Nothing is sent: the address gets `connections` connections open for
  // the fetches to come. Ends at once.
  FETCH_REQ_CONNECT = 3,
};
const char* FetchRequestTypeToString(uint32_t type);

enum FetchRequestFlags : uint32_t {
  FETCH_FLAG_PROXY = 1,     // the address is a proxy's: absolute request target
  FETCH_FLAG_NO_CACHE = 2,  // range repeated in the query, Cache-Control sent
};

enum FetchError : uint32_t {
  FETCH_OK = 0,
  FETCH_CANCELED = 1,
  FETCH_ERR_REJECTED = 2,
  FETCH_ERR_UNKNOWN_ID = 3,
  FETCH_ERR_INVALID_ARGUMENT = 4,
  FETCH_ERR_NOT_FOUND = 5,
  FETCH_ERR_ACCESS_DENIED = 6,
  FETCH_ERR_SERVER = 7,
  FETCH_ERR_PROTOCOL = 8,
  FETCH_ERR_NETWORK = 9,
  FETCH_ERR_NAME = 10,
  FETCH_ERR_TOO_MANY_REQUESTS = 11,
  FETCH_ERR_PLATFORM_NOT_SUPPORTED = 12,
  FETCH_ERR_FAILURE = 13,
};
const char* FetchErrorToString(uint32_t error);
FetchError FetchErrorFromNetworkError(NetworkError error);

struct FetchResource {
  NetworkAddress address;  // NET_ADDR_NONE: resolve the URL's host
  URL url;
  uint64_t offset = 0;
  uint64_t size = UINT64_MAX;       // all ones: to the end
  uint64_t totalSize = UINT64_MAX;  // all ones: unknown
};

struct FetchRequest {
  uint32_t type = FETCH_REQ_GET;
  FetchResource resource;
  int32_t priority = 0;  // above 0: a connection is opened beyond the limits
  uint32_t flags = 0;
  uint32_t connections = 0;  // FETCH_REQ_CONNECT: how many the address is to have, within its limit
};

// The receiver of fetches; counted by the fetcher while requests name it.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  // The thread that calls Fetch, before Fetch returns.
  virtual void Init(uint64_t /*id*/, const FetchRequest& /*request*/) {}
  // The dispatcher's thread, as are the three below.
  virtual void Issue(uint64_t /*id*/, const FetchResource& /*resource*/) {}
  virtual bool Begin(uint64_t id, const FetchResource& response) = 0;
  virtual bool Content(uint64_t id, const void* bytes, uint64_t offset, uint32_t length) = 0;
  virtual void End(uint64_t id, FetchError error) = 0;
  // The thread that drops the last reference, mostly the dispatcher's.
  virtual void Release() { delete this; }

  // Any thread.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Any thread.
  void DropRef() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Release();
  }

 private:
  std::atomic<uint32_t> refs_{0};
};

// Callers may be on any thread; the work of a fetcher runs on the one thread
// that runs its network's dispatcher.
class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  virtual ~Fetcher() = default;
  // Any thread. Calls the sink's Init before it returns; the rest runs on the dispatcher.
  virtual uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion) = 0;
  // Any thread; the request ends later, on the dispatcher's thread.
  virtual FetchError Cancel(uint64_t id) = 0;
  // Any thread; the shutdown runs on the dispatcher's thread.
  virtual void Shutdown() = 0;
  // Any thread; `completion` runs on the dispatcher's thread after the
  // shutdown. False when the dispatcher takes no more work.
  virtual bool Shutdown(Action&& completion) = 0;
  // Any thread: fixed at creation.
  virtual const void* GetParameters() const = 0;
};

}  // namespace qhl
