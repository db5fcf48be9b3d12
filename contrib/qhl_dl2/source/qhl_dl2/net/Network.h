#pragma once
// qhl::Network: makes connections and listening sockets and owns the
// dispatcher, resolver and timer service that every completion runs through.

#include <memory>

#include "qhl_dl2/net/NetworkAcceptor.h"
#include "qhl_dl2/net/NetworkConnection.h"
#include "qhl_dl2/net/NetworkResolver.h"
#include "qhl_dl2/shared/Dispatcher.h"
#include "qhl_dl2/shared/TimerService.h"

namespace qhl {

class Network : public std::enable_shared_from_this<Network> {
 public:
  virtual ~Network() = default;
  virtual NetworkError CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                        const char* hostName) = 0;
  virtual NetworkError CreateAcceptor(std::shared_ptr<NetworkAcceptor>& acceptor, const NetworkAddress& address) = 0;
  // A connection to `hostName` at `port` through the HTTP proxy at `proxy`,
  // as a CONNECT tunnel. Only a network whose connections secure themselves
  // end to end has a use for one; the others answer NET_ERR_NOT_IMPLEMENTED.
  virtual NetworkError CreateTunnelConnection(std::shared_ptr<NetworkConnection>& /*connection*/,
                                              const NetworkAddress& /*proxy*/, const char* /*hostName*/,
                                              uint32_t /*port*/) {
    return NET_ERR_NOT_IMPLEMENTED;
  }
  // The network keeps ownership; these live as long as the network.
  virtual Dispatcher* GetDispatcher() = 0;
  virtual NetworkResolver* GetResolver() = 0;
  virtual TimerService* GetTimerService() = 0;
  virtual void Shutdown() = 0;
  virtual void ShutdownAndWait() = 0;
};

}  // namespace qhl
