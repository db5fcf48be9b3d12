#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform::launch {

// Watches one child process through a pidfd, so that the answer can never be
// about a recycled process id.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  bool Valid() const { return pidfd_ >= 0; }
  pid_t Pid() const { return pid_; }

  // Waits up to timeoutMs (negative: for ever). True when the child has ended;
  // its wait status is then in ExitStatus(). Reaps the child.
  bool Wait(int timeoutMs);
  bool Running() { return !Wait(0); }
  int ExitStatus() const { return status_; }

  // Asks the child to stop (SIGTERM), through the pidfd.
  bool Terminate();

 private:
  pid_t pid_;
  int pidfd_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace platform::launch
