// Runs a program in network, mount and process-id namespaces of its own:
//   qh_netns [--host NAME]... -- PROGRAM [ARGUMENT]...
// Only loopback exists there, every NAME resolves to 127.0.0.1 through a
// hosts file seen only inside, and the program is the first process of its
// own process-id namespace with a /proc of its own: when it ends, or when
// qh_netns is stopped, every process it left behind ends with it.
// Exits with the program's status (128 + the signal that ended it).

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peers/netns/PrivateNetwork.h"

int main(int argc, char** argv) {
  std::vector<std::string> names;
  int first = -1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--host") && i + 1 < argc) {
      names.emplace_back(argv[++i]);
    } else if (!std::strcmp(argv[i], "--")) {
      first = i + 1;
      break;
    } else {
      first = -1;
      break;
    }
  }
  if (first < 0 || first >= argc) {
    std::fprintf(stderr, "usage: qh_netns [--host NAME]... -- PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  char folder[] = "/tmp/qh-netns-XXXXXX";
  if (!::mkdtemp(folder)) {
    std::perror("qh_netns: mkdtemp");
    return 1;
  }
  const std::string hosts = std::string(folder) + "/hosts";
  std::string error;
  if (!peers::EnterPrivateNetwork(names, hosts, &error)) {
    std::fprintf(stderr, "qh_netns: %s (this needs root)\n", error.c_str());
    ::unlink(hosts.c_str());
    ::rmdir(folder);
    return 1;
  }
  if (::unshare(CLONE_NEWPID) != 0) {
    std::perror("qh_netns: unshare of the process-id namespace");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("qh_netns: fork");
    return 1;
  }
  if (child == 0) {
    // Whatever stops qh_netns stops the namespace's first process, and the kernel then ends the rest.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::perror("qh_netns: mounting /proc");
      _exit(1);
    }
    ::setenv("QH_PRIVATE_NETWORK", "1", 1);
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "qh_netns: cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(hosts.c_str());
  ::rmdir(folder);
  // Ended at once: this process's children live in a namespace whose first
  // process is gone, so exit-time work that starts a thread (a leak checker's) fails.
  std::fflush(nullptr);
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
}
