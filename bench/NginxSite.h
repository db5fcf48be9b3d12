#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "peers/cdn/NginxServer.h"

namespace bench {

// nginx serving `root` for a whole benchmark run: many requests on one
// connection, and time for the longest run. Aborts when it cannot start, as a
// benchmark without its server measures nothing.
inline std::unique_ptr<peers::NginxServer> StartNginx(const std::string& root) {
  peers::NginxOptions options;
  options.root = root;
  options.keepaliveRequests = 100000;
  options.maxSeconds = 1800;
  std::string error;
  auto server = peers::NginxServer::Start(options, &error);
  if (!server) std::abort();
  return server;
}

// A folder of files nginx serves for a whole run; both go at its end.
struct ServedFolder {
  std::string dir;
  std::unique_ptr<peers::NginxServer> server;

  ~ServedFolder() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace bench
