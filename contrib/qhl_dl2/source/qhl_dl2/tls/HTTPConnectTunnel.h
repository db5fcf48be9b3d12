#pragma once
// qhl::HTTPConnectTunnel: a connection to an HTTP proxy that, once connected,
// asks the proxy with CONNECT for a tunnel to one origin ("host:port") and
// from then on carries the tunnel's bytes. TLS runs over it end to end, so
// the proxy sees neither the requests nor the data. Used on the network's
// dispatcher thread only.

#include <memory>
#include <string>
#include <vector>

#include "qhl_dl2/net/NetworkConnection.h"

namespace qhl {

class Dispatcher;

class HTTPConnectTunnel : public NetworkConnection {
 public:
  // The longest answer head a proxy may send to the CONNECT.
  static constexpr size_t kMaxAnswerHead = 16384;

  // `inner`: a connection to the proxy, not connected yet.
  HTTPConnectTunnel(std::shared_ptr<NetworkConnection> inner, std::shared_ptr<Dispatcher> dispatcher,
                    const std::string& originHost, uint32_t originPort);

  // Connects to the proxy and sets up the tunnel: NET_OK once the proxy
  // answered 2xx; NET_ERR_ACCESS_DENIED when it refused the origin;
  // NET_ERR_PROTOCOL for any other answer.
  void Connect(NetworkError& error, Action&& completion) override;
  void Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) override;
  void Send(const void* data, size_t& length, NetworkError& error, Action&& completion) override;
  NetworkError ShutdownRead() override { return inner_->ShutdownRead(); }
  NetworkError ShutdownWrite() override { return inner_->ShutdownWrite(); }
  NetworkError Shutdown() override { return inner_->Shutdown(); }
  NetworkError Close() override { return inner_->Close(); }
  bool HasUnreadInput() override { return !early_.empty() || inner_->HasUnreadInput(); }

 private:
  // What the inner operations write; their completions keep it alive.
  struct State {
    NetworkError error = NET_OK;
    size_t length = 0;
    std::string request;
    size_t sent = 0;
    std::vector<char> head;
    size_t received = 0;
  };

  void SendRequest();
  void ReadAnswer();
  void Finish(NetworkError error);
  std::weak_ptr<HTTPConnectTunnel> Weak();

  std::shared_ptr<NetworkConnection> inner_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  NetworkError* connectError_ = nullptr;
  Action connectCompletion_;
  // Bytes of the tunnel that came with the proxy's answer.
  std::string early_;
};

}  // namespace qhl
