#pragma once
// The connection over the network loop's socket operations. Used on the thread
// that drives the network's dispatcher.

#include <memory>

#include "qhl_dl2/net/NetworkConnection.h"

namespace qhl {

class StandardNetworkImpl;

class StandardNetworkConnection : public NetworkConnection {
 public:
  // `open`: both directions open (accepted connections); a connection made
  // for connecting starts with both closed.
  StandardNetworkConnection(std::shared_ptr<StandardNetworkImpl> loop, const NetworkAddress& remote,
                            std::string hostName, int descriptor, bool open);
  ~StandardNetworkConnection() override;

  void Connect(NetworkError& error, Action&& completion) override;
  void Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) override;
  void Send(const void* data, size_t& length, NetworkError& error, Action&& completion) override;
  NetworkError ShutdownRead() override;
  NetworkError ShutdownWrite() override;
  NetworkError Shutdown() override;
  NetworkError Close() override;
  bool HasUnreadInput() override;

  int Descriptor() const { return descriptor_; }

 private:
  struct ConnectWrapper;
  struct RecvWrapper;

  // Closes the descriptor, if any, through the loop; clears both directions.
  NetworkError CloseDescriptor(bool logClosing);

  std::shared_ptr<StandardNetworkImpl> loop_;
  int descriptor_;
  bool recvOpen_;
  bool sendOpen_;
};

}  // namespace qhl
