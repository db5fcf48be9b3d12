#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace Corvanta::Threads::testing {

// The kernel's id of the calling thread.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` of this process sleeps in the kernel, that is, it
// is inside a blocking wait rather than on its way to one. A test uses it to
// make a race happen for sure: the caller picks a moment where the thread has
// no other place to sleep. False when the thread has not blocked within
// `limit` (or does not exist).
inline bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which is in parentheses and may
    // itself hold spaces or parentheses.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Waits until process (or thread of this process) `id` is inside the system
// call `number` (SYS_...), the place a test knows it waits at; false when it
// has not got there within `limit`.
inline bool WaitUntilInSystemCall(pid_t id, long number, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string path = "/proc/" + std::to_string(id) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream call(path);
    long current = -1;
    if (!(call >> current)) {
      // "running" while on a CPU; anything else unreadable ends the wait.
      call.clear();
      std::string word;
      if (!(call >> word) || word != "running") return false;
    }
    if (current == number) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The id of a thread of this process that bears `name` (the system keeps 15
// characters of it), once one does; 0 when none has within `limit`.
inline pid_t FindThread(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name.substr(0, 15)) {
        return static_cast<pid_t>(std::stol(task.path().filename().string()));
      }
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

}  // namespace Corvanta::Threads::testing
