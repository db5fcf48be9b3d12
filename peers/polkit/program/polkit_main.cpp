// Runs a program where pkexec asks an authority of its own:
//   qh_polkit (--allow USER | --deny USER | --no-authority) -- PROGRAM [ARGUMENT]...
// In mount, network and process-id namespaces of its own: only loopback
// exists, a system bus and polkitd of its own answer on the system bus's
// usual socket, and their one rule grants (or refuses) the user's pkexec
// requests without asking for a password. With --no-authority the bus's
// socket is missing, as on a machine where nothing answers. Everything ends
// with the program; qh_polkit exits with its status (128 + the signal that
// ended it). Needs root.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peers/netns/PrivateNetwork.h"

namespace {

constexpr char kBusSocket[] = "/run/dbus/system_bus_socket";
constexpr char kRulesFolder[] = "/etc/polkit-1/rules.d";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr int kStartSeconds = 20;

// A system bus that lets everyone talk to everyone: the namespace holds only the test's processes.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

bool Fail(const std::string& what) {
  std::fprintf(stderr, "qh_polkit: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

// Starts a command; with a quiet one its output goes to /dev/null.
pid_t Start(const std::vector<std::string>& command, bool quiet = false) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (quiet) {
    const int nothing = ::open("/dev/null", O_WRONLY);
    ::dup2(nothing, STDOUT_FILENO);
    ::dup2(nothing, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "qh_polkit: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// Runs a command to its end; true when it exited 0.
bool Succeeds(const std::vector<std::string>& command) {
  const pid_t pid = Start(command, true);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Await(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The bus and the authority, started in the namespace; false when either did not come up.
bool StartAuthority(const std::string& folder) {
  const std::string config = folder + "/bus.conf";
  std::ofstream(config) << kBusConfig;
  if (Start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, true) < 0) return false;
  if (!Await([] { return std::filesystem::exists(kBusSocket); })) {
    std::fprintf(stderr, "qh_polkit: the system bus did not start\n");
    return false;
  }
  if (Start({kPolkitd, "--no-debug"}, true) < 0) return false;
  const std::vector<std::string> ask = {"dbus-send",
                                        "--system",
                                        "--print-reply",
                                        "--dest=org.freedesktop.DBus",
                                        "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.GetNameOwner",
                                        "string:org.freedesktop.PolicyKit1"};
  if (!Await([&ask] { return Succeeds(ask); })) {
    std::fprintf(stderr, "qh_polkit: polkitd did not take its name on the bus\n");
    return false;
  }
  return true;
}

// Waits for a child; its exit status, or 128 + the signal that ended it.
int StatusOf(pid_t pid) {
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::fflush(nullptr);
  if (pid <= 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, user;
  int first = -1;
  for (int i = 1; i < argc; ++i) {
    if ((!std::strcmp(argv[i], "--allow") || !std::strcmp(argv[i], "--deny")) && i + 1 < argc) {
      mode = argv[i] + 2;
      user = argv[++i];
    } else if (!std::strcmp(argv[i], "--no-authority")) {
      mode = "none";
    } else if (!std::strcmp(argv[i], "--") && !mode.empty()) {
      first = i + 1;
      break;
    } else {
      break;
    }
  }
  if (first < 0 || first >= argc || user.find('"') != std::string::npos || user.find('\\') != std::string::npos) {
    std::fprintf(stderr, "usage: qh_polkit (--allow USER | --deny USER | --no-authority) -- PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  char folder[] = "/tmp/qh-polkit-XXXXXX";
  if (!::mkdtemp(folder)) {
    Fail("mkdtemp");
    return 1;
  }
  // polkitd runs as a user of its own and must read the rule.
  ::chmod(folder, 0755);
  const std::string run = std::string(folder) + "/run", rules = std::string(folder) + "/rules";
  ::mkdir(run.c_str(), 0755);
  ::mkdir(rules.c_str(), 0755);
  std::ofstream(rules + "/00-qh-polkit.rules")
      << "polkit.addRule(function(action, subject) {\n"
      << "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"" << user << "\")\n"
      << "    return polkit.Result." << (mode == "allow" ? "YES" : "NO") << ";\n"
      << "});\n";
  ::chmod((rules + "/00-qh-polkit.rules").c_str(), 0644);

  std::string error;
  if (!peers::EnterPrivateNetwork({}, std::string(folder) + "/hosts", &error)) {
    std::fprintf(stderr, "qh_polkit: %s (this needs root)\n", error.c_str());
    return 1;
  }
  if ((::mount(run.c_str(), "/run/dbus", nullptr, MS_BIND, nullptr) != 0 && !Fail("bind-mounting /run/dbus")) ||
      (::mount(rules.c_str(), kRulesFolder, nullptr, MS_BIND, nullptr) != 0 && !Fail("bind-mounting the rules")) ||
      (::unshare(CLONE_NEWPID) != 0 && !Fail("unshare of the process-id namespace"))) {
    return 1;
  }
  const pid_t namespaceFirst = ::fork();
  if (namespaceFirst < 0) {
    Fail("fork");
    return 1;
  }
  if (namespaceFirst == 0) {
    // The namespace's first process: when it ends, the kernel ends the bus, polkitd and whatever the program left.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      Fail("mounting /proc");
      _exit(1);
    }
    if (mode != "none" && !StartAuthority(folder)) _exit(1);
    ::setenv("QH_PRIVATE_AUTHORITY", mode.c_str(), 1);
    ::setenv("QH_PRIVATE_NETWORK", "1", 1);
    // pkexec refuses a caller whose parent is the first process: the program gets a parent between them.
    const pid_t parent = ::fork();
    if (parent == 0) _exit(StatusOf(Start(std::vector<std::string>(argv + first, argv + argc))));
    _exit(StatusOf(parent));
  }
  const int status = StatusOf(namespaceFirst);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Ended at once: exit-time work that starts a thread (a leak checker's) fails here.
  _exit(status);
}
