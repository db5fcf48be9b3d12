#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Agent::testing {

// testsupport/stranger_server.py run as another user (through setpriv), in
// the place of the Agent on a TCP port. It takes root to start
// a process as another user; Available() says whether this run can.
class StrangerServer {
 public:
  static constexpr uid_t kUid = 65534;

  static bool Available();
  // A folder the stranger may write, owned by it.
  static std::string MakeFolder();
  // Starts a program as the stranger; its pid, or -1. The caller ends it.
  static pid_t Spawn(const std::vector<std::string>& command);
  // Runs testsupport/stranger_client.py as the stranger to its end; what it printed.
  static std::string RunClient(const std::vector<std::string>& arguments);

  // mode: "http" or "flood" (stranger_server.py); target: the port, 0 for a
  // free one. Without `stranger` it runs as this user, which the Agent's
  // client cannot tell from its Agent by whose socket it is.
  StrangerServer(const std::string& mode, const std::string& target, int lifetimeSeconds = 30, bool stranger = true);
  ~StrangerServer();
  StrangerServer(const StrangerServer&) = delete;
  StrangerServer& operator=(const StrangerServer&) = delete;

  // It printed "ready" in time.
  bool Ready() const { return ready_; }
  // The TCP port it listens on (the one given, or the free one it took).
  int Port() const { return port_; }
  // Waits, up to ten seconds, for a line it prints that starts with the
  // text; the line, or "" when none came.
  std::string AwaitLine(const std::string& start);
  // Ends it and returns what it printed after "ready": a "got …" line for
  // every request that reached it.
  std::string Received();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  int port_ = 0;
  std::string text_;
};

}  // namespace Agent::testing
