#pragma once
// qhl::TLSNetworkConnection: a connection that pumps bytes between an inner
// connection and a TLS filter; to its user it is a plain connection carrying
// plaintext. At most one inner send and one inner receive are outstanding.

#include <deque>
#include <memory>
#include <mutex>

#include "qhl_dl2/net/NetworkConnection.h"
#include "qhl_dl2/tls/NetworkFilter.h"

namespace qhl {

class Dispatcher;
class TLSNetworkImpl;

class TLSNetworkConnection : public NetworkConnection {
 public:
  TLSNetworkConnection(std::shared_ptr<TLSNetworkImpl> network, std::shared_ptr<NetworkConnection> inner);
  ~TLSNetworkConnection() override;

  void Connect(NetworkError& error, Action&& completion) override;
  void Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) override;
  void Send(const void* data, size_t& length, NetworkError& error, Action&& completion) override;
  NetworkError ShutdownRead() override;
  NetworkError ShutdownWrite() override;
  NetworkError Shutdown() override;
  NetworkError Close() override;
  // Also what the TLS layer holds: plaintext or records not read yet.
  bool HasUnreadInput() override;

 private:
  struct Pending {
    void* buffer;
    size_t* length;
    NetworkError* error;
    Action completion;
  };

  void Complete(NetworkError* where, NetworkError error, Action&& completion);
  void CompleteConnect(NetworkError error);
  void CompleteQueue(std::deque<Pending>& queue, NetworkError error);
  void FailAll(NetworkError error);
  void Schedule();
  void Process();
  bool ServeReceives();
  bool ServeSends();
  void OnConnected(NetworkError error);
  void OnSent(NetworkError error, size_t bytes);
  void OnReceived(NetworkError error, size_t bytes);
  std::weak_ptr<TLSNetworkConnection> Weak();

  std::recursive_mutex mutex_;
  std::shared_ptr<TLSNetworkImpl> network_;
  std::shared_ptr<NetworkConnection> inner_;
  std::shared_ptr<Dispatcher> dispatcher_;
  NetworkFilterRef filter_;
  bool receiveInFlight_ = false;
  bool sendInFlight_ = false;
  bool connectPending_ = false;
  bool closed_ = false;
  // The peer ended its direction (TCP end of stream or a TLS close).
  bool ended_ = false;
  NetworkError* connectError_ = nullptr;
  Action connectCompletion_;
  std::deque<Pending> receives_;
  std::deque<Pending> sends_;
  // Results of the inner operations. Their completions hold this too, so the
  // inner connection never writes into a destroyed connection.
  struct InnerResults {
    NetworkError connectError = NET_OK;
    size_t receiveLength = 0;
    NetworkError receiveError = NET_OK;
    size_t sendLength = 0;
    NetworkError sendError = NET_OK;
  };
  std::shared_ptr<InnerResults> results_ = std::make_shared<InnerResults>();
};

}  // namespace qhl
