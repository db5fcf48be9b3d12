#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/thread/Thread.h"
#include "base/thread/ThreadLocalStorage.h"
#include "base/thread/ThreadPool.h"

namespace Corvanta {
namespace {

int g_reportFd = -1;
ThreadLocalStorage g_slot;

void ReportDestroyed(void*) {
  const char mark = 'T';
  (void)!write(g_reportFd, &mark, 1);
}

void* MakeValue(void*) { return &g_reportFd; }

int32_t Nothing(void*) { return 0; }

// At process exit the module registry shuts the thread modules down: the
// exiting thread's slot values are destroyed (the system does that only for
// threads that end before the process does) and the global pool's workers
// are ended, so the exit neither loses clean-up nor hangs.
TEST(ThreadModuleExitTest, ExitRunsSlotDestructorsAndEndsTheGlobalPool) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    g_reportFd = fds[1];
    g_slot.GetOrCreate(MakeValue, nullptr, ReportDestroyed);
    Thread::Object* task = nullptr;
    if (!ThreadPool::RunOnDefault(Nothing, nullptr, &task, false, 0)) {
      _exit(2);
    }
    Thread::Wait(task);
    Thread::Release(task);
    std::exit(0);
  }
  close(fds[1]);
  int status = -1;
  for (int i = 0; i < 10000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) {
      break;
    }
    usleep(1000);
  }
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  char mark = 0;
  const ssize_t got = read(fds[0], &mark, 1);
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "child did not exit in time";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(mark, 'T');
}

}  // namespace
}  // namespace Corvanta
