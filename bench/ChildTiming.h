#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace bench {

// Runs `work` in a forked child and returns the seconds it took there, or a negative value when it failed. With
// `uid`, the child first becomes that user (and group of the same number). A parent that has started no threads of
// the library under test gives each child a fresh start: no state, no pages mapped yet.
template <typename Work>
double SecondsInChild(Work work, int uid = -1) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double seconds = -1;
    if (uid < 0 || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) {
      const auto start = std::chrono::steady_clock::now();
      if (work()) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    (void)!::write(fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(fds[1]);
  double seconds = -1;
  if (pid < 0 || ::read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return seconds;
}

}  // namespace bench
