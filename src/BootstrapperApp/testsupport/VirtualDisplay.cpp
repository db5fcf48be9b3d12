#include "src/BootstrapperApp/testsupport/VirtualDisplay.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

extern char** environ;

namespace Bootstrapper::testing {
namespace {

pid_t Spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// One try at a server on display `number`. Xvfb writes the number to fd 3
// once it serves it, and exits when another server holds that display's lock.
// A server in a private network sees none of the others' sockets, so only the
// lock files it shares with them can tell it that a number is taken.
bool StartServer(int number, pid_t* pid, std::string* error) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  *pid = Spawn({"timeout", "--signal=KILL", "600", "Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-screen",
                "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
               &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (*pid < 0) {
    ::close(fds[0]);
    *error = "Xvfb could not be started";
    return false;
  }
  std::string reported;
  pollfd wait{fds[0], POLLIN, 0};
  while (::poll(&wait, 1, 20000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    reported += c;
  }
  ::close(fds[0]);
  if (reported == std::to_string(number)) return true;
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
  *error = "Xvfb reported no display";
  return false;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // Numbers drawn from a wide range, so that servers started at once by
  // parallel tests rarely meet; a taken one costs one more try.
  std::random_device seed;
  std::mt19937 draw(seed());
  std::uniform_int_distribution<int> numbers(100, 30000);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int number = numbers(draw);
    if (StartServer(number, &pid_, &error_)) {
      error_.clear();
      name_ = ":" + std::to_string(number);
      ::setenv("DISPLAY", name_.c_str(), 1);
      return;
    }
  }
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

pid_t StartProgram(const std::vector<std::string>& arguments, int limitSeconds) {
  std::vector<std::string> limited = {"timeout", "--signal=KILL", std::to_string(limitSeconds)};
  limited.insert(limited.end(), arguments.begin(), arguments.end());
  return Spawn(limited, nullptr);
}

int WaitProgram(pid_t pid, const std::function<void()>& pump, int limitSeconds) {
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace Bootstrapper::testing
