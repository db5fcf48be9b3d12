#pragma once
// qhl::NetworkAcceptor: listens for incoming connections.

#include <memory>

#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/net/NetworkConnection.h"

namespace qhl {

class NetworkAcceptor : public std::enable_shared_from_this<NetworkAcceptor> {
 public:
  explicit NetworkAcceptor(const NetworkAddress& local) : local_(local) {}
  virtual ~NetworkAcceptor() = default;
  // The first call starts listening; with port 0 the acceptor learns the
  // system's port then (see LocalAddress).
  virtual void Accept(std::shared_ptr<NetworkConnection>& connection, NetworkError& error, Action&& completion) = 0;

  const NetworkAddress& LocalAddress() const { return local_; }

 protected:
  NetworkAddress local_;
};

}  // namespace qhl
