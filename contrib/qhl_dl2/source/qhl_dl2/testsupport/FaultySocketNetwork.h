/*
 * Apart from Close, each overridden call looks at its hook first: a set hook alone decides the
 * result, an empty one lets the call through to StandardSocketNetwork. Close is tallied per
 * descriptor, so a test can check that sockets are closed once. The hooks are read without a lock,
 * so set them before another thread uses the network.
 */
#pragma once
// A socket network for tests: the real calls underneath, with hooks that may
// replace any outcome, and counts of the descriptors it closed.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "qhl_dl2/net/StandardSocketNetwork.h"

namespace qhl::testing {

class FaultySocketNetwork : public StandardSocketNetwork {
 public:
  // Each hook, when set, runs instead of the real call; it may call Real*().
  std::function<NetworkError(int, const NetworkAddress&)> onConnect;
  std::function<NetworkError(int, void*, size_t*)> onRecv;
  std::function<NetworkError(int, const void*, size_t*)> onSend;
  std::function<NetworkError(std::shared_ptr<SocketPollSet>&)> onCreatePollSet;
  std::function<NetworkError(int*, NetworkAddressType)> onCreateSocket;

  NetworkError CreateSocket(int* descriptor, NetworkAddressType type) override {
    if (onCreateSocket) return onCreateSocket(descriptor, type);
    return StandardSocketNetwork::CreateSocket(descriptor, type);
  }

  // The hook is not given the host name, so a test cannot check it there.
  NetworkError Connect(int descriptor, const NetworkAddress& address, const char* hostName) override {
    if (onConnect) return onConnect(descriptor, address);
    return StandardSocketNetwork::Connect(descriptor, address, hostName);
  }
  NetworkError Recv(int descriptor, void* buffer, size_t* length) override {
    if (onRecv) return onRecv(descriptor, buffer, length);
    return StandardSocketNetwork::Recv(descriptor, buffer, length);
  }
  NetworkError Send(int descriptor, const void* data, size_t* length) override {
    if (onSend) return onSend(descriptor, data, length);
    return StandardSocketNetwork::Send(descriptor, data, length);
  }
  NetworkError CreatePollSet(std::shared_ptr<SocketPollSet>& pollSet) override {
    if (onCreatePollSet) return onCreatePollSet(pollSet);
    return StandardSocketNetwork::CreatePollSet(pollSet);
  }
  NetworkError Close(int descriptor) override {
    {
      // Counted before the real call, so a close that fails counts as well; the lock is released
      // first and not held across the system call.
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_[descriptor];
    }
    return StandardSocketNetwork::Close(descriptor);
  }

  // The qualified call skips the override. A hook that called Recv() instead would run itself
  // again without end.
  NetworkError RealRecv(int d, void* b, size_t* n) { return StandardSocketNetwork::Recv(d, b, n); }
  NetworkError RealSend(int d, const void* b, size_t* n) { return StandardSocketNetwork::Send(d, b, n); }
  NetworkError RealCreateSocket(int* d, NetworkAddressType t) { return StandardSocketNetwork::CreateSocket(d, t); }
  NetworkError RealConnect(int d, const NetworkAddress& a) { return StandardSocketNetwork::Connect(d, a, ""); }

  // The system reuses descriptor numbers, so this adds up the closes of every socket that had the
  // number.
  int ClosesOf(int descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = closes_.find(descriptor);
    return it == closes_.end() ? 0 : it->second;
  }
  int TotalCloses() {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (auto& [fd, n] : closes_) total += n;
    return total;
  }

 private:
  std::mutex mutex_;
  std::map<int, int> closes_;
};

}  // namespace qhl::testing
