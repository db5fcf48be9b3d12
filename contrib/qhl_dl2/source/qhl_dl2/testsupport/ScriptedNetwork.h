#pragma once
// A network whose connections the test plays: connects, sends and receives
// complete only as the test scripts them, so the order of events on a
// connection is exact. Dispatching, name resolution and timers are those of
// a real network on the calling thread.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qhl_dl2/net/Network.h"
#include "qhl_dl2/net/StandardNetwork.h"

namespace qhl::testing {

class ScriptedNetwork;

class ScriptedConnection : public NetworkConnection {
 public:
  ScriptedConnection(ScriptedNetwork* network, const NetworkAddress& remote, const char* hostName);

  void Connect(NetworkError& error, Action&& completion) override;
  void Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) override;
  void Send(const void* data, size_t& length, NetworkError& error, Action&& completion) override;
  NetworkError ShutdownRead() override { return NET_OK; }
  NetworkError ShutdownWrite() override { return NET_OK; }
  NetworkError Shutdown() override { return Close(); }
  NetworkError Close() override;

  // Ends a held connect with `error`.
  void FinishConnect(NetworkError error = NET_OK);
  // Bytes from the peer; the peer's orderly end; a failure of the receive.
  void Feed(const std::string& bytes);
  void End();
  void FailReceive(NetworkError error);
  // Completes the held send, reading its bytes only now, as a socket would.
  void FinishSend(NetworkError error = NET_OK);

  bool ConnectHeld() const { return static_cast<bool>(connect_.completion); }
  bool SendHeld() const { return static_cast<bool>(send_.completion); }
  bool ReceivePending() const { return static_cast<bool>(recv_.completion); }
  bool Closed() const { return closed_; }
  // Every byte the fetcher has sent, in order.
  const std::string& Sent() const { return sent_; }

 private:
  struct Pending {
    const void* data = nullptr;
    void* buffer = nullptr;
    size_t* length = nullptr;
    NetworkError* error = nullptr;
    Action completion;
  };
  void Complete(Pending& op, NetworkError error);
  void Pump();

  ScriptedNetwork* network_;
  Pending connect_, send_, recv_;
  std::string incoming_;
  std::string sent_;
  bool ended_ = false;
  NetworkError receiveFailure_ = NET_OK;
  bool closed_ = false;
};

// Name lookups held until the test ends them, when the network scripts them.
class ScriptedResolver : public NetworkResolver {
 public:
  struct Lookup {
    NetworkResolverRequest request;
    std::vector<NetworkResolverInfo>* results;
    NetworkError* error;
    Action completion;
  };
  ScriptedResolver(ScriptedNetwork* network) : network_(network) {}
  void SetDispatcher(const std::shared_ptr<Dispatcher>&) override {}
  void Resolve(const NetworkResolverRequest& request, std::vector<NetworkResolverInfo>& results, NetworkError& error,
               Action&& completion) override;
  void Shutdown() override {}
  void ShutdownAndWait() override {}

  // Every lookup asked for, in order.
  std::vector<Lookup> lookups;
  // Ends lookup `i` with one address, or with `error` and none.
  void Finish(size_t i, const NetworkAddress& address, NetworkError error = NET_OK);

 private:
  ScriptedNetwork* network_;
};

class ScriptedNetwork : public Network {
 public:
  static std::shared_ptr<ScriptedNetwork> Create() {
    auto network = std::make_shared<ScriptedNetwork>();
    StandardNetwork::CreateDefault(network->inner_);
    return network;
  }

  // How new connections behave: connects complete at once with
  // `connectResult` unless held; sends complete at once unless held.
  bool holdConnects = false;
  bool holdSends = false;
  NetworkError connectResult = NET_OK;
  // Lookups go to `resolver` and wait there, instead of the real resolver.
  bool scriptLookups = false;
  ScriptedResolver& Resolver() { return resolver_; }

  // Every connection made, in creation order.
  std::vector<std::shared_ptr<ScriptedConnection>> connections;

  NetworkError CreateConnection(std::shared_ptr<NetworkConnection>& connection, const NetworkAddress& address,
                                const char* hostName) override {
    auto made = std::make_shared<ScriptedConnection>(this, address, hostName);
    connections.push_back(made);
    connection = made;
    return NET_OK;
  }
  NetworkError CreateAcceptor(std::shared_ptr<NetworkAcceptor>&, const NetworkAddress&) override {
    return NET_ERR_FAILURE;
  }
  Dispatcher* GetDispatcher() override { return inner_->GetDispatcher(); }
  NetworkResolver* GetResolver() override { return scriptLookups ? &resolver_ : inner_->GetResolver(); }
  TimerService* GetTimerService() override { return inner_->GetTimerService(); }
  void Shutdown() override { inner_->Shutdown(); }
  void ShutdownAndWait() override { inner_->ShutdownAndWait(); }

  Network& Inner() { return *inner_; }
  // Runs everything that is ready now; no waiting.
  void Drain() {
    for (int i = 0; i < 100000 && inner_->GetDispatcher()->Poll(); ++i) {
    }
  }
  void FinishConnects(NetworkError error = NET_OK) {
    for (auto& c : connections)
      if (c->ConnectHeld()) c->FinishConnect(error);
  }

 private:
  std::shared_ptr<Network> inner_;
  ScriptedResolver resolver_{this};
};

inline void ScriptedResolver::Resolve(const NetworkResolverRequest& request, std::vector<NetworkResolverInfo>& results,
                                      NetworkError& error, Action&& completion) {
  lookups.push_back(Lookup{request, &results, &error, std::move(completion)});
}

inline void ScriptedResolver::Finish(size_t i, const NetworkAddress& address, NetworkError error) {
  Lookup& lookup = lookups.at(i);
  if (!lookup.completion) return;
  lookup.results->clear();
  if (error == NET_OK) lookup.results->push_back(NetworkResolverInfo{address, std::string()});
  *lookup.error = error;
  network_->GetDispatcher()->Post(std::move(lookup.completion));
}

inline ScriptedConnection::ScriptedConnection(ScriptedNetwork* network, const NetworkAddress& remote,
                                              const char* hostName)
    : NetworkConnection(remote, hostName ? hostName : ""), network_(network) {}

inline void ScriptedConnection::Complete(Pending& op, NetworkError error) {
  if (!op.completion) return;
  if (op.error) *op.error = error;
  Action completion = std::move(op.completion);
  op = Pending();
  network_->GetDispatcher()->Post(std::move(completion));
}

inline void ScriptedConnection::Connect(NetworkError& error, Action&& completion) {
  connect_.error = &error;
  connect_.completion = std::move(completion);
  if (!network_->holdConnects) FinishConnect(network_->connectResult);
}

inline void ScriptedConnection::FinishConnect(NetworkError error) { Complete(connect_, error); }

inline void ScriptedConnection::Send(const void* data, size_t& length, NetworkError& error, Action&& completion) {
  send_.data = data;
  send_.length = &length;
  send_.error = &error;
  send_.completion = std::move(completion);
  if (closed_) {
    length = 0;
    return Complete(send_, NET_ERR_NOT_CONNECTED);
  }
  if (!network_->holdSends) FinishSend();
}

inline void ScriptedConnection::FinishSend(NetworkError error) {
  if (!send_.completion) return;
  if (error == NET_OK)
    sent_.append(static_cast<const char*>(send_.data), *send_.length);
  else
    *send_.length = 0;
  Complete(send_, error);
}

inline void ScriptedConnection::Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) {
  recv_.buffer = buffer;
  recv_.length = &length;
  recv_.error = &error;
  recv_.completion = std::move(completion);
  if (closed_) {
    length = 0;
    return Complete(recv_, NET_ERR_NOT_CONNECTED);
  }
  Pump();
}

inline void ScriptedConnection::Pump() {
  if (!recv_.completion) return;
  if (!incoming_.empty()) {
    size_t n = std::min(*recv_.length, incoming_.size());
    std::memcpy(recv_.buffer, incoming_.data(), n);
    incoming_.erase(0, n);
    *recv_.length = n;
    return Complete(recv_, NET_OK);
  }
  if (receiveFailure_ != NET_OK) {
    *recv_.length = 0;
    return Complete(recv_, receiveFailure_);
  }
  if (ended_) {
    *recv_.length = 0;
    Complete(recv_, NET_OK);
  }
}

inline void ScriptedConnection::Feed(const std::string& bytes) {
  incoming_ += bytes;
  Pump();
}

inline void ScriptedConnection::End() {
  ended_ = true;
  Pump();
}

inline void ScriptedConnection::FailReceive(NetworkError error) {
  receiveFailure_ = error;
  Pump();
}

inline NetworkError ScriptedConnection::Close() {
  if (closed_) return NET_ERR_NOT_CONNECTED;
  closed_ = true;
  if (recv_.completion) *recv_.length = 0;
  if (send_.completion) *send_.length = 0;
  Complete(connect_, NET_CANCELED);
  Complete(recv_, NET_CANCELED);
  Complete(send_, NET_CANCELED);
  return NET_OK;
}

}  // namespace qhl::testing
