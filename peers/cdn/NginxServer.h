#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace peers {

// What the CDN and patch-service stand-in serves, and how.
struct NginxOptions {
  std::string root;                    // folder served at "/"
  std::string address = "127.0.0.1";   // a loopback address
  int port = 0;                        // 0: a free port is picked
  std::string tlsCertificate, tlsKey;  // both set: https
  int keepaliveRequests = 1000;        // requests per kept-alive connection
  int maxSeconds = 600;                // the server stops itself after this long
  std::string extraServerConfig;       // inserted into the server block
};

// nginx from the system, in the foreground as a single process with a
// generated configuration in a private folder. Stopped when destroyed.
class NginxServer {
 public:
  static std::unique_ptr<NginxServer> Start(const NginxOptions& options, std::string* error);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int Port() const { return port_; }
  const std::string& Address() const { return options_.address; }
  // "http://127.0.0.1:PORT" or "https://…".
  std::string BaseUrl() const;
  // One line per request: address, request line, status, bytes sent,
  // connection serial number, request number on that connection.
  std::string AccessLogPath() const { return dir_ + "/access.log"; }
  std::string ReadAccessLog() const;
  // The access log once it holds at least `lines` lines (or after the
  // timeout): nginx writes a request's line after the response has gone, so
  // a client can finish before its line is there.
  std::string WaitForAccessLog(size_t lines, int timeoutMs = 5000) const;

 private:
  NginxServer() = default;
  bool Launch(std::string* error);

  NginxOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace peers
