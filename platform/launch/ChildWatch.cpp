/*
 * Follows one child through a pidfd from construction until Wait reaps it. Wait then keeps the
 * result, since a child can be reaped only once, and later calls answer from it.
 */
#include "platform/launch/ChildWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::launch {

ChildWatch::ChildWatch(pid_t pid) : pid_(pid) { pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

ChildWatch::~ChildWatch() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool ChildWatch::Wait(int timeoutMs) {
  if (ended_) return true;
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) return false;
  ended_ = true;
  // waitid gives code and cause separately, so they are repacked for the WIFEXITED family: exit
  // code 3 becomes 0x300, death by signal 15 becomes 15.
  if (info.si_code == CLD_EXITED)
    status_ = (info.si_status & 0xff) << 8;  // the layout of a wait status
  else
    status_ = info.si_status & 0x7f;  // terminated by this signal
  return true;
}

bool ChildWatch::Terminate() {
  if (pidfd_ < 0 || ended_) return false;
  return syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0) == 0;
}

}  // namespace platform::launch
