/*
 * Starts Python helper scripts, by default as another user through setpriv, and reads their
 * standard output over a pipe. The constructor spawns the server, waits for its "ready" line and
 * takes the port from it. AwaitLine reads on from there and stores the lines it passes over in
 * text_. Received stops the process, drains the pipe and returns that text; the destructor goes
 * the same way, so the child is reaped even if a test never asks.
 */
#include "src/Agent/testsupport/StrangerServer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace Agent::testing {
namespace {

constexpr const char kSetpriv[] = "/usr/bin/setpriv";
// The system's interpreter: one the other user can run, unlike a per-user install.
constexpr const char kPython[] = "/usr/bin/python3";

}  // namespace

bool StrangerServer::Available() {
  return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0 && ::access(kPython, X_OK) == 0;
}

std::string StrangerServer::MakeFolder() {
  // mkdtemp writes the real name over the six X, so this must be a writable array.
  char pattern[] = "/tmp/qh-st-XXXXXX";
  // mkdtemp gives the folder mode 0700 and this user as owner; without the chown the other user
  // could not enter it.
  if (!::mkdtemp(pattern) || ::chown(pattern, kUid, kUid) != 0) throw std::runtime_error("no stranger folder");
  return pattern;
}

namespace {

pid_t SpawnAsStranger(const std::vector<std::string>& command, const posix_spawn_file_actions_t* actions,
                      bool stranger = true) {
  // argv points into these strings, so they have to live until posix_spawn has returned.
  const std::string uid = "--reuid=" + std::to_string(StrangerServer::kUid);
  const std::string gid = "--regid=" + std::to_string(StrangerServer::kUid);
  std::vector<const char*> argv;
  if (stranger) argv = {kSetpriv, uid.c_str(), gid.c_str(), "--clear-groups"};
  for (const std::string& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so the first word must be a path. With setpriv in front, a
  // command that cannot be run still yields a pid, as setpriv itself did start.
  if (posix_spawn(&pid, argv[0], actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) return -1;
  return pid;
}

}  // namespace

pid_t StrangerServer::Spawn(const std::vector<std::string>& command) { return SpawnAsStranger(command, nullptr); }

std::string StrangerServer::RunClient(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> command = {kPython,
                                      std::string(QH_SOURCE_DIR) + "/src/Agent/testsupport/stranger_client.py"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = SpawnAsStranger(command, &actions);
  // The parent's write end is closed right after this; while it stayed open, the read loop would
  // never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The client's requests time out by themselves, so this read ends.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  // Reaped after the pipe is drained: a child blocked on a full pipe would never exit.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

StrangerServer::StrangerServer(const std::string& mode, const std::string& target, int lifetimeSeconds, bool stranger) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string script = std::string(QH_SOURCE_DIR) + "/src/Agent/testsupport/stranger_server.py";
  pid_ = SpawnAsStranger({kPython, script, mode, target, std::to_string(lifetimeSeconds)}, &actions, stranger);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = fds[0];
  const std::string ready = AwaitLine("ready");
  ready_ = !ready.empty();
  // "ready 8080" gives 8080, the digits starting at offset 6. A bare "ready" leaves the port 0.
  if (ready.size() > 6) port_ = std::atoi(ready.c_str() + 6);
}

std::string StrangerServer::AwaitLine(const std::string& start) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  while (pid_ > 0 && out_ >= 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop's deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte at a time, so that whatever follows the newline stays in the pipe for the next
    // reader.
    if (::read(out_, &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.compare(0, start.size(), start) == 0) return line;
    // Passed-over lines are kept for Received; the line that matched is returned and not stored.
    text_ += line + "\n";
    line.clear();
  }
  return {};
}

StrangerServer::~StrangerServer() { Received(); }

std::string StrangerServer::Received() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // This and the reset of out_ let a second call, such as the destructor's, skip both steps.
    pid_ = -1;
  }
  if (out_ >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
    ::close(out_);
    out_ = -1;
  }
  return text_;
}

}  // namespace Agent::testing
