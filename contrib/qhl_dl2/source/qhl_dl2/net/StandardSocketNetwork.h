/*
 * Declares the socket layer that passes each operation to the operating system and reports
 * failures as NetworkError values. Descriptors are plain ints that the caller owns and must close,
 * including those that Accept returns. A network accepts an instance only if a shared_ptr owns it.
 */
#pragma once
// The socket network over the POSIX socket calls. Stateless.

#include "qhl_dl2/net/SocketNetwork.h"

namespace qhl {

class StandardSocketNetwork : public SocketNetwork {
 public:
  NetworkError CreateSocket(int* descriptor, NetworkAddressType type) override;
  NetworkError Close(int descriptor) override;
  NetworkError Shutdown(int descriptor, int direction) override;
  NetworkError Connect(int descriptor, const NetworkAddress& address, const char* hostName) override;
  NetworkError Bind(int descriptor, const NetworkAddress& address) override;
  NetworkError Listen(int descriptor) override;
  NetworkError GetLocalAddress(int descriptor, NetworkAddress* address) override;
  NetworkError Accept(int descriptor, int* newDescriptor, NetworkAddress* peer) override;
  // For Recv and Send, length is the size offered on entry and the count transferred on success.
  NetworkError Recv(int descriptor, void* buffer, size_t* length) override;
  NetworkError Send(int descriptor, const void* data, size_t* length) override;
  NetworkError SetBlocking(int descriptor, bool blocking) override;
  NetworkError GetError(int descriptor) override;
  NetworkError CreatePollSet(std::shared_ptr<SocketPollSet>& pollSet) override;
};

// Backlog of every listening socket.
constexpr int kListenBacklog = 5;

}  // namespace qhl
