#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// A small HTTP forward proxy on 127.0.0.1 for tests of the proxy path. It
// takes absolute-form GET and HEAD requests ("GET http://host:port/path"),
// sends them in origin form to the origin and relays the response, and it
// opens CONNECT tunnels ("CONNECT host:port"), relaying bytes both ways until
// either side closes. Origins are reached on loopback only: a loopback
// literal, "localhost", or a name given an alias; every other target is
// answered 403 and never contacted.
// Stopped (every connection closed, every thread joined) when destroyed.
class LoopbackProxy {
 public:
  static std::unique_ptr<LoopbackProxy> Start(std::string* error);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT", the form a proxy setting takes.
  std::string Url() const;

  // Requests naming `host` (any port) go to the same port on `loopbackAddress`,
  // so tests can address an origin by a name that is not a loopback literal.
  // Returns false (and adds nothing) when the address is not in 127.0.0.0/8.
  bool AddAlias(const std::string& host, const std::string& loopbackAddress);

  // Requests the origin answered (counted before the answer is passed on)
  // and tunnels opened, and requests refused (bad form, method or target).
  // Both only grow.
  uint64_t Relayed() const { return relayed_.load(); }
  uint64_t Refused() const { return refused_.load(); }
  // The request targets relayed so far, as the client wrote them ("host:port"
  // for a tunnel).
  std::vector<std::string> RelayedTargets() const;

 private:
  LoopbackProxy() = default;
  void AcceptLoop();
  void Serve(int client);
  // Answers a CONNECT and carries the tunnel; the client connection ends with it.
  void Tunnel(int client, const std::string& target, std::string pending);
  // The loopback address for a target host, or "" when it must be refused.
  std::string OriginAddress(const std::string& host) const;
  void Track(int fd);
  void Untrack(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> relayed_{0};
  std::atomic<uint64_t> refused_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> aliases_;
  std::vector<std::string> targets_;
  std::set<int> open_;  // client and origin sockets, shut down on stop
  std::vector<std::thread> workers_;
};

}  // namespace peers
