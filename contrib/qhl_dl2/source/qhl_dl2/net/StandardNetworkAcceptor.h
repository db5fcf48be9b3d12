#pragma once
// The acceptor over the network loop: listens on its first Accept.

#include <memory>

#include "qhl_dl2/net/NetworkAcceptor.h"

namespace qhl {

class StandardNetworkImpl;

class StandardNetworkAcceptor : public NetworkAcceptor {
 public:
  StandardNetworkAcceptor(std::shared_ptr<StandardNetworkImpl> loop, const NetworkAddress& local, int descriptor);
  ~StandardNetworkAcceptor() override;

  void Accept(std::shared_ptr<NetworkConnection>& connection, NetworkError& error, Action&& completion) override;

 private:
  std::shared_ptr<StandardNetworkImpl> loop_;
  int descriptor_;
  bool listening_ = false;
};

}  // namespace qhl
