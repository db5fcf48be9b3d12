#pragma once
// Helpers for tests of the network loop: driving it until a condition holds
// (bounded in time), and plain blocking loopback sockets for the peer side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "qhl_dl2/net/Network.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl::testing {

// Runs the network's dispatcher until `done` holds. One short heartbeat timer
// at a time keeps every wait bounded (more would crowd out the sockets: due
// timers run first); gives up (false) after `limit`.
inline bool RunUntil(Network& network, const std::function<bool()>& done, Duration limit = 10 * kNanosecondsPerSecond) {
  TimePoint end = SteadyNow() + limit;
  auto heartbeat = std::make_shared<bool>(false);
  while (!done()) {
    if (SteadyNow() > end) return false;
    if (!*heartbeat) {
      *heartbeat = true;
      network.GetTimerService()->Schedule(SteadyNow() + 20 * kNanosecondsPerMillisecond,
                                          MakeAction([heartbeat] { *heartbeat = false; }));
    }
    if (!network.GetDispatcher()->RunOnce()) return done();
  }
  return true;
}

inline NetworkAddress Loopback4(uint32_t port) {
  NetworkAddress a;
  a.type = NET_ADDR_INET4;
  a.address[0] = 127;
  a.address[3] = 1;
  a.port = port;
  return a;
}

// A blocking listening socket on 127.0.0.1 with a system-chosen port.
struct RawListener {
  int fd = -1;
  uint32_t port = 0;
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd, 16);
    socklen_t length = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    port = ntohs(sin.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) ::close(fd);
  }
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A blocking connect to 127.0.0.1:port.
inline int RawConnect(uint32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset instead of an orderly end.
inline void RawReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

inline bool RawWriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool RawReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace qhl::testing
