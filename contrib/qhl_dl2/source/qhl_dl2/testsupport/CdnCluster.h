#pragma once
// Several nginx hosts serving the same generated files, one per loopback
// address (127.0.0.1, 127.0.0.2, ...), each on a free port; and scripted
// misbehaving hosts that serve the same bytes (scripted_http_server.py,
// modes under "/m/<mode>/<size>/").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/cdn/NginxServer.h"
#include "qhl_dl2/testsupport/PatternFile.h"
#include "qhl_dl2/testsupport/ScriptedServer.h"

namespace qhl::testing {

class CdnCluster {
 public:
  struct File {
    std::string path;  // relative to the served root, e.g. "data/a.bin"
    uint64_t size;
  };
  struct Options {
    int hosts = 1;
    std::vector<File> files;
    std::string tlsCertificate, tlsKey;  // both set: https
  };

  static std::unique_ptr<CdnCluster> Start(const Options& options, std::string* error) {
    std::unique_ptr<CdnCluster> c(new CdnCluster);
    char pattern[] = "/tmp/qhl-cdn-XXXXXX";
    if (!mkdtemp(pattern)) {
      *error = "cannot make a folder for the cluster";
      return nullptr;
    }
    c->dir_ = pattern;
    for (const File& f : options.files) {
      std::string full = c->dir_ + "/www/" + f.path;
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      if (!WritePatternFile(full, f.size)) {
        *error = "cannot write " + full;
        return nullptr;
      }
    }
    for (int i = 0; i < options.hosts; ++i) {
      peers::NginxOptions o;
      o.root = c->dir_ + "/www";
      o.address = "127.0.0." + std::to_string(i + 1);
      o.maxSeconds = 600;
      o.tlsCertificate = options.tlsCertificate;
      o.tlsKey = options.tlsKey;
      auto server = peers::NginxServer::Start(o, error);
      if (!server) return nullptr;
      c->servers_.push_back(std::move(server));
    }
    return c;
  }
  ~CdnCluster() {
    servers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  size_t Size() const { return servers_.size(); }
  peers::NginxServer& Host(size_t i) { return *servers_[i]; }
  // The host's base URL with a trailing "/", the form a server prefix takes.
  std::string Url(size_t i) const { return servers_[i]->BaseUrl() + "/"; }
  std::vector<std::string> Urls() const {
    std::vector<std::string> urls;
    for (size_t i = 0; i < servers_.size(); ++i) urls.push_back(Url(i));
    return urls;
  }
  // Requests of all hosts whose request line contains `text`.
  size_t CountRequests(const std::string& text) const {
    size_t n = 0;
    for (const auto& s : servers_) {
      std::string log = s->ReadAccessLog();
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    }
    return n;
  }

 private:
  CdnCluster() = default;
  std::string dir_;
  std::vector<std::unique_ptr<peers::NginxServer>> servers_;
};

// One scripted host per mode, each its own process (a stalled connection of
// one mode cannot hold up the requests of another).
class ScriptedHosts {
 public:
  // The server prefix under which `mode` serves a generated file of `size`
  // bytes; the request path after it names nothing in particular.
  std::string Url(const std::string& mode, uint64_t size) {
    auto& server = servers_[mode];
    if (!server) server = std::make_unique<ScriptedServer>(120);
    return "http://127.0.0.1:" + std::to_string(server->Port()) + "/m/" + mode + "/" + std::to_string(size) + "/";
  }
  bool Ok() const {
    for (const auto& s : servers_)
      if (s.second->Port() == 0) return false;
    return true;
  }

 private:
  std::map<std::string, std::unique_ptr<ScriptedServer>> servers_;
};

// Binds `fd` to a free port of the loopback address; its address, with port 0 when that failed.
inline sockaddr_in BindLoopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    sa.sin_port = 0;
  return sa;
}

// A loopback port whose connection attempts hang, the way a silently
// unreachable host behaves: a listener with a full backlog that never accepts,
// so the kernel drops further handshakes.
class BlackHoleHost {
 public:
  BlackHoleHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = BindLoopback(listener_);
    if (sa.sin_port == 0 || ::listen(listener_, 0) != 0) return;
    port_ = ntohs(sa.sin_port);
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
  ~BlackHoleHost() {
    for (int fd : fillers_)
      if (fd >= 0) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  BlackHoleHost(const BlackHoleHost&) = delete;
  BlackHoleHost& operator=(const BlackHoleHost&) = delete;

  uint32_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  uint32_t port_ = 0;
  int fillers_[3] = {-1, -1, -1};
};

// A loopback port that refuses every connection: bound, never listening, so
// no other socket takes it while the test runs.
class RefusingHost {
 public:
  RefusingHost() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = ntohs(BindLoopback(socket_).sin_port);
  }
  ~RefusingHost() {
    if (socket_ >= 0) ::close(socket_);
  }
  RefusingHost(const RefusingHost&) = delete;
  RefusingHost& operator=(const RefusingHost&) = delete;

  uint32_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int socket_ = -1;
  uint32_t port_ = 0;
};

}  // namespace qhl::testing
