#pragma once
// qhl::HTTPFetcher: HTTP/1.1 fetches over pooled keep-alive connections of
// one network (plain or TLS), with small requests pipelined.

#include <memory>

#include "qhl_dl2/fetcher/Fetcher.h"
#include "qhl_dl2/proxy/ProxyInfoService.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

class Network;
class HTTPFetcherImpl;

class HTTPFetcher : public Fetcher {
 public:
  struct Parameters {
    uint32_t maxConnectionsPerHost = 2;
    uint32_t maxConnections = 10;  // also the limit for a proxy host
    // Connections one host may have connecting at once. Above 1, a run opens
    // for a host as many as its queued fetches need, so a burst of fetches to
    // a far host does not wait one round trip per connection.
    uint32_t maxConnectingPerHost = 1;
    Network* network = nullptr;
    bool keepAlive = true;
    Duration reuseTimeout = kNanosecondsPerSecond / 2;
    uint32_t pipelineMaxBytes = 4096;
    uint32_t pipelineMaxRequests = 3;
    Duration updateInterval = kNanosecondsPerSecond;
    Duration connectTimeout = 2 * kNanosecondsPerSecond;
    uint32_t maxConnectAttempts = 2;
    uint32_t reserved = 0;
    // Chooses the route (a proxy or none) of a redirect's new URL. Without
    // one a redirect keeps the route of the request it came from.
    std::weak_ptr<ProxyInfoService> proxyService;
  };

  // Any thread. Always 0.
  static int Create(std::shared_ptr<HTTPFetcher>& out, const Parameters& parameters);

  // Any thread; Init on the caller's, the rest on the dispatcher's.
  uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion) override;
  // Any thread; posted to the dispatcher, so it always answers FETCH_OK.
  FetchError Cancel(uint64_t id) override;
  // Any thread; posted to the dispatcher.
  void Shutdown() override;
  // Any thread; posted to the dispatcher, which runs `completion` after it.
  bool Shutdown(Action&& completion) override;
  // Any thread: fixed at creation.
  const void* GetParameters() const override;
  // Any thread: fixed at creation.
  const Parameters& Params() const;

 private:
  friend class HTTPFetcherTestPeer;
  std::shared_ptr<HTTPFetcherImpl> impl_;
};

}  // namespace qhl
