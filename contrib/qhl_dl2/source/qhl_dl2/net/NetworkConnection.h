#pragma once
// qhl::NetworkConnection: the stack's byte-stream connection. Every operation
// completes through the network's dispatcher, never inside the call.

#include <cstddef>
#include <memory>
#include <string>

#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/net/NetworkError.h"
#include "qhl_dl2/shared/Action.h"

namespace qhl {

class NetworkConnection : public std::enable_shared_from_this<NetworkConnection> {
 public:
  NetworkConnection(const NetworkAddress& remote, std::string hostName)
      : remote_(remote), hostName_(std::move(hostName)) {}
  virtual ~NetworkConnection() = default;

  virtual void Connect(NetworkError& error, Action&& completion) = 0;
  // `length`: in, the buffer's capacity; out, the bytes received. 0 bytes with
  // NET_OK means the peer has ended its sending direction.
  virtual void Recv(void* buffer, size_t& length, NetworkError& error, Action&& completion) = 0;
  // `length`: in, the bytes to send; out, the bytes sent, possibly fewer.
  virtual void Send(const void* data, size_t& length, NetworkError& error, Action&& completion) = 0;
  virtual NetworkError ShutdownRead() = 0;
  virtual NetworkError ShutdownWrite() = 0;
  virtual NetworkError Shutdown() = 0;
  virtual NetworkError Close() = 0;
  // Whether bytes, the peer's end or an error arrived that no receive has
  // taken, looked at without taking them and without waiting. False where a
  // connection cannot tell.
  virtual bool HasUnreadInput() { return false; }

  const NetworkAddress& RemoteAddress() const { return remote_; }
  const std::string& HostName() const { return hostName_; }

 protected:
  NetworkAddress remote_;
  std::string hostName_;  // empty for accepted connections
};

}  // namespace qhl
