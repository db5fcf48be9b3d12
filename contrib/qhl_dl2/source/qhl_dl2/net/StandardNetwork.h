#pragma once
// The network over one event loop that runs on whichever thread calls its
// dispatcher's RunOnce: posted actions first, then due timers, then ready sockets.

#include <cstdint>
#include <memory>

#include "qhl_dl2/net/Network.h"
#include "qhl_dl2/net/SocketNetwork.h"

namespace qhl {

class StandardNetworkImpl;

class StandardNetwork : public Network {
 public:
  struct Parameters {
    uint32_t reserved = 0;  // stored, never read
    // The socket calls to use, or null for a StandardSocketNetwork. A given one
    // must already be owned by a shared pointer; the network shares it.
    SocketNetwork* socketNetwork = nullptr;
  };

  // On success `out` holds the new network; otherwise it is left alone.
  static NetworkError Create(std::shared_ptr<Network>& out, const Parameters& parameters);
  static NetworkError CreateDefault(std::shared_ptr<Network>& out);

  explicit StandardNetwork(std::shared_ptr<StandardNetworkImpl> impl);
  // Does not shut the loop down; connections and acceptors keep it alive.
  ~StandardNetwork() override;

  NetworkError CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                const char* hostName) override;
  NetworkError CreateAcceptor(std::shared_ptr<NetworkAcceptor>& acceptor, const NetworkAddress& address) override;
  Dispatcher* GetDispatcher() override;
  NetworkResolver* GetResolver() override;
  TimerService* GetTimerService() override;
  void Shutdown() override;
  void ShutdownAndWait() override;

 private:
  std::shared_ptr<StandardNetworkImpl> impl_;
};

}  // namespace qhl
