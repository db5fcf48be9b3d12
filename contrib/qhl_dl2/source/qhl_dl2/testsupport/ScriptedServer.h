#pragma once
// Starts testsupport/scripted_http_server.py on a free loopback port for the
// length of a test; the script also ends by itself after its lifetime.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace qhl::testing {

class ScriptedServer {
 public:
  // With a certificate chain and key file, it serves over TLS.
  explicit ScriptedServer(int lifetimeSeconds = 60, const std::string& certificate = "", const std::string& key = "") {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string script =
        std::string(QH_SOURCE_DIR) + "/contrib/qhl_dl2/source/qhl_dl2/testsupport/scripted_http_server.py";
    std::string lifetime = std::to_string(lifetimeSeconds);
    std::string certificateFile = certificate, keyFile = key;
    std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), lifetime.data()};
    if (!certificateFile.empty()) argv.insert(argv.end(), {certificateFile.data(), keyFile.data()});
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    FILE* out = ::fdopen(pipeFds[0], "r");
    if (out && std::fscanf(out, "%u", &port_) != 1) port_ = 0;
    if (out) std::fclose(out);
  }
  ~ScriptedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint32_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint32_t port_ = 0;
};

}  // namespace qhl::testing
