#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace Corvanta::Threads::testing
