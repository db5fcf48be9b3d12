#pragma once
// qhl::NetworkResolver: host names to addresses, off the loop's thread. Each
// result comes back as an action on the completion dispatcher.

#include <memory>
#include <string>
#include <vector>

#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/net/NetworkError.h"
#include "qhl_dl2/shared/Action.h"
#include "qhl_dl2/shared/Dispatcher.h"

namespace qhl {

struct NetworkResolverRequest {
  // NET_ADDR_NONE or NET_ADDR_INET4 ask for IPv4 addresses, NET_ADDR_INET6 for IPv6.
  NetworkAddressType type = NET_ADDR_NONE;
  std::string host;
  std::string service;  // decimal port or service name
};

struct NetworkResolverInfo {
  NetworkAddress address;     // with the service's port
  std::string canonicalName;  // empty unless the system supplies one
};

class NetworkResolver : public std::enable_shared_from_this<NetworkResolver> {
 public:
  virtual ~NetworkResolver() = default;
  virtual void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) = 0;
  // `results` and `error` must outlive the completion (or its release unrun).
  virtual void Resolve(const NetworkResolverRequest& request, std::vector<NetworkResolverInfo>& results,
                       NetworkError& error, Action&& completion) = 0;
  virtual void Shutdown() = 0;
  virtual void ShutdownAndWait() = 0;
};

}  // namespace qhl
