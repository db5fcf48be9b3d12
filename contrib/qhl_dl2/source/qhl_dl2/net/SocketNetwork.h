#pragma once
// qhl::SocketNetwork: the socket calls the network loop makes, each reporting
// its outcome as a qhl::NetworkError. The loop never calls the system directly,
// so tests can put a fault-injecting table underneath it.

#include <cstddef>
#include <memory>

#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/net/NetworkError.h"
#include "qhl_dl2/net/SocketPollSet.h"

namespace qhl {

class BasicSocketNetwork : public std::enable_shared_from_this<BasicSocketNetwork> {
 public:
  virtual ~BasicSocketNetwork() = default;
};

enum SocketDirection : int {
  SOCKET_SHUTDOWN_READ = 0,
  SOCKET_SHUTDOWN_WRITE = 1,
  SOCKET_SHUTDOWN_BOTH = 2,
};

class SocketNetwork : public BasicSocketNetwork {
 public:
  virtual NetworkError CreateSocket(int* descriptor, NetworkAddressType type) = 0;
  virtual NetworkError Close(int descriptor) = 0;
  virtual NetworkError Shutdown(int descriptor, int direction) = 0;
  virtual NetworkError Connect(int descriptor, const NetworkAddress& address, const char* hostName) = 0;
  virtual NetworkError Bind(int descriptor, const NetworkAddress& address) = 0;
  virtual NetworkError Listen(int descriptor) = 0;
  virtual NetworkError GetLocalAddress(int descriptor, NetworkAddress* address) = 0;
  virtual NetworkError Accept(int descriptor, int* newDescriptor, NetworkAddress* peer) = 0;
  // `length`: in, the buffer's capacity; out, the bytes received (0 at the end
  // of the peer's stream).
  virtual NetworkError Recv(int descriptor, void* buffer, size_t* length) = 0;
  // `length`: in, the bytes to send; out, the bytes sent.
  virtual NetworkError Send(int descriptor, const void* data, size_t* length) = 0;
  virtual NetworkError SetBlocking(int descriptor, bool blocking) = 0;
  // The socket's pending error.
  virtual NetworkError GetError(int descriptor) = 0;
  // Replaces `pollSet` with a new set; leaves it alone on failure.
  virtual NetworkError CreatePollSet(std::shared_ptr<SocketPollSet>& pollSet) = 0;
};

}  // namespace qhl
