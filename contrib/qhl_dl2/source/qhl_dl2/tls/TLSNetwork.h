#pragma once
// qhl::TLSNetwork: a network whose connections speak TLS over the
// connections of an inner (plain) network. Client side only.

#include <memory>
#include <mutex>
#include <string>

#include "qhl_dl2/net/Network.h"

namespace qhl {

// Shared by a TLS network and every connection it made.
class TLSNetworkImpl {
 public:
  TLSNetworkImpl(std::shared_ptr<Network> inner, std::string extraCAFile)
      : inner_(std::move(inner)), extraCAFile_(std::move(extraCAFile)) {}
  // Writes the TLS error summary once the network and its connections are gone.
  ~TLSNetworkImpl();

  std::shared_ptr<Network> Inner() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_;
  }
  const std::string& ExtraCAFile() const { return extraCAFile_; }
  NetworkError CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                const char* hostName, const std::shared_ptr<TLSNetworkImpl>& self);
  NetworkError CreateTunnelConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& proxy,
                                      const char* hostName, uint32_t port, const std::shared_ptr<TLSNetworkImpl>& self);
  void Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    inner_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Network> inner_;
  std::string extraCAFile_;
};

class TLSNetwork : public Network {
 public:
  // `inner` must be owned by a shared pointer. `extraCAFile` (tests only)
  // adds a trust anchor to the system store; empty in the program.
  static NetworkError Create(std::shared_ptr<Network>& out, Network* inner, const std::string& extraCAFile = {});

  explicit TLSNetwork(std::shared_ptr<TLSNetworkImpl> impl) : impl_(std::move(impl)) {}

  NetworkError CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                const char* hostName) override;
  // TLS with `hostName` through a CONNECT tunnel of the proxy; the name is
  // verified against the origin's certificate as on a direct connection.
  NetworkError CreateTunnelConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& proxy,
                                      const char* hostName, uint32_t port) override;
  NetworkError CreateAcceptor(std::shared_ptr<NetworkAcceptor>& acceptor, const NetworkAddress& address) override;
  // The inner network's; null once Shutdown has dropped it.
  Dispatcher* GetDispatcher() override;
  NetworkResolver* GetResolver() override;
  TimerService* GetTimerService() override;
  void Shutdown() override { impl_->Shutdown(); }
  void ShutdownAndWait() override { impl_->Shutdown(); }

 private:
  std::shared_ptr<TLSNetworkImpl> impl_;
};

}  // namespace qhl
