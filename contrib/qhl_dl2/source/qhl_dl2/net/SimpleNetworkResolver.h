#pragma once
// The resolver over getaddrinfo on one worker thread; lookups run one at a
// time in the order requested.

#include <thread>

#include "qhl_dl2/net/NetworkResolver.h"
#include "qhl_dl2/shared/StandardDispatcher.h"

namespace qhl {

class SimpleNetworkResolver : public NetworkResolver {
 public:
  // Fails (NET_ERR_INSUFFICIENT_CAPACITY) when the worker thread cannot start.
  static NetworkError Create(std::shared_ptr<SimpleNetworkResolver>& out);
  ~SimpleNetworkResolver() override;

  void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) override;
  void Resolve(const NetworkResolverRequest& request, std::vector<NetworkResolverInfo>& results, NetworkError& error,
               Action&& completion) override;
  void Shutdown() override;
  void ShutdownAndWait() override;

  // The blocking lookup itself, as the worker runs it.
  static NetworkError Lookup(const NetworkResolverRequest& request, std::vector<NetworkResolverInfo>& results);

 private:
  SimpleNetworkResolver();
  std::weak_ptr<Dispatcher> CompletionDispatcher();

  std::shared_ptr<StandardDispatcher> private_;
  std::mutex mutex_;  // guards completion_
  std::weak_ptr<Dispatcher> completion_;
  std::thread worker_;
};

}  // namespace qhl
