#include "platform/launch/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform::launch {
namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const SpawnRequest& r, char* const* argv, char* const* envp, int outWrite, int errorWrite) {
  // The mask survives exec: a program must not start with the signals its
  // parent keeps for a handler thread (the crash reporting blocks SIGABRT) blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (outWrite >= 0 && dup2(outWrite, STDOUT_FILENO) < 0) goto fail;
  if (outWrite >= 0 && r.captureErrors && dup2(outWrite, STDERR_FILENO) < 0) goto fail;
  if (r.inputFd >= 0 && dup2(r.inputFd, STDIN_FILENO) < 0) goto fail;
  if (!r.workingDirectory.empty() && chdir(r.workingDirectory.c_str()) != 0) goto fail;
  if (r.executableFd >= 0) {
    // A script is run by its interpreter through /dev/fd/N, which must
    // stay open across the exec; only this child keeps it.
    int fdFlags = fcntl(r.executableFd, F_GETFD);
    if (fdFlags >= 0) fcntl(r.executableFd, F_SETFD, fdFlags & ~FD_CLOEXEC);
    fexecve(r.executableFd, argv, envp);
  } else
    execve(r.executable.c_str(), argv, envp);
fail:
  int e = errno;
  ssize_t ignored = write(errorWrite, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

}  // namespace

int Spawn(const SpawnRequest& r, SpawnedChild* child) {
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (const auto& extra : r.environment) envStore.push_back(extra);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(r.executable.c_str()));
  for (const auto& a : r.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failed exec through a close-on-exec pipe: a successful
  // exec closes it with nothing written.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  int outPipe[2] = {-1, -1};
  if (r.captureOutput && pipe2(outPipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    return e;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    CloseIfOpen(outPipe[0]);
    CloseIfOpen(outPipe[1]);
    return e;
  }
  if (pid == 0) ExecChild(r, argv.data(), envp.data(), outPipe[1], errPipe[1]);

  close(errPipe[1]);
  CloseIfOpen(outPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CloseIfOpen(outPipe[0]);
    return childErr ? childErr : ENOEXEC;
  }
  child->pid = pid;
  child->outputFd = outPipe[0];
  return 0;
}

}  // namespace platform::launch
