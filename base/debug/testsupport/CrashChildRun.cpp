/*
 * Runs a program in a forked child whose output streams share one pipe, gathers what it writes
 * until the pipe closes or a minute passes, and reports how it ended. The argument and environment
 * arrays are built before the fork, leaving the child only descriptors, limits and signals to
 * arrange before execve. The parent alternates poll and read, may send one signal after the ready
 * line, then reaps the child and decodes its status.
 */
#include "base/debug/testsupport/CrashChildRun.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace Corvanta::Debug::testing {

ChildRun RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  int signalAfterReady, rlim_t stackLimit) {
  ChildRun run;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.push_back(*e);
  for (const std::string& e : environment) envText.push_back(e);
  std::vector<char*> env;
  // Pointers are taken only once envText is complete, because growth would move its strings.
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (stackLimit) {
      rlimit stack;
      getrlimit(RLIMIT_STACK, &stack);
      stack.rlim_cur = stackLimit;
      if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(125);
    }
    // The signal mask survives execve, so one inherited from the calling thread would stay in
    // force.
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    // A test run from a background job inherits SIGINT and SIGQUIT ignored.
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGABRT}) signal(s, SIG_DFL);
    execve(args[0], args.data(), env.data());
    _exit(126);
  }
  // While the parent held this end open, read would never report end of file.
  close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool signalled = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, size_t(n));
    // Searching the whole output finds the line even when it arrives split, as "rea" and then
    // "dy\n".
    if (signalAfterReady && !signalled && run.output.find("ready\n") != std::string::npos) {
      kill(pid, signalAfterReady);
      signalled = true;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exited = WIFEXITED(status);
  run.exitStatus = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

}  // namespace Corvanta::Debug::testing
