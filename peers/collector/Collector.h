#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "peers/collector/CollectedRequest.h"

namespace peers {

// How the collector answers.
struct CollectorOptions {
  int status = 200;          // the status of every answer
  int holdMs = 0;            // how long it waits after a request before answering
  int lifetimeSeconds = 60;  // the process ends by itself after this long
  int bodyBytes = 0;         // the size of every answer's body
};

// The analytics and telemetry collector: a separate program (qh_collector)
// on a free loopback port that stores every request it receives, decoding
// protobuf bodies with the project's message classes. A request is stored
// once its body has arrived, before the answer is sent. Stopped when
// destroyed.
class Collector {
 public:
  static std::unique_ptr<Collector> Start(const CollectorOptions& options, std::string* error);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string Url(const std::string& path) const;

  // Every request stored so far, in the order of arrival.
  std::vector<CollectedRequest> Requests() const;
  // The requests once at least `count` are stored, or what is there after
  // `timeoutMs`. For clients that gave up before the collector read their
  // request: it still arrives, only later.
  std::vector<CollectedRequest> WaitForRequests(size_t count, int timeoutMs = 10000) const;

  // Ends the process: later requests find the port closed.
  void Stop();

 private:
  Collector() = default;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace peers
