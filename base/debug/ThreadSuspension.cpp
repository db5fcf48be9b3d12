#include "base/debug/ThreadSuspension.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace Corvanta::Debug {
namespace {

enum SlotState : int {
  kIdle = 0,
  kRequested = 1,
  kParked = 2,
  kResumed = 3,
};

struct Slot {
  std::atomic<uint32_t> thread{0};
  std::atomic<int> state{kIdle};
  ucontext_t context;
};

Slot g_slots[ThreadSuspension::kMaxThreads];
std::atomic<uint32_t> g_crashedThread{0};
std::atomic<const ucontext_t*> g_crashedContext{nullptr};
std::atomic<bool> g_prepared{false};

// How long the threads together may take to answer the suspension signal
// (and to leave its handler on resumption): one deadline for all, so that
// many threads that never answer cannot add up to a hang.
constexpr long long kAnswerWaitNs = 500000000LL;

int SuspendSignal() { return SIGRTMIN + 5; }

void FutexWait(std::atomic<int>* word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void SleepMs(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

long long MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void OnSuspendSignal(int, siginfo_t*, void* raw) {
  int savedErrno = errno;
  uint32_t self = CurrentThreadId();
  for (Slot& slot : g_slots) {
    if (slot.thread.load(std::memory_order_acquire) != self) continue;
    // The registers must be in place before the suspender sees the thread parked.
    memcpy(&slot.context, raw, sizeof(ucontext_t));
    int expected = kRequested;
    if (!slot.state.compare_exchange_strong(expected, kParked)) break;  // the suspender gave up
    FutexWake(&slot.state);
    while (slot.state.load(std::memory_order_acquire) == kParked) FutexWait(&slot.state, kParked);
    slot.state.store(kIdle, std::memory_order_release);
    break;
  }
  errno = savedErrno;
}

}  // namespace

uint32_t CurrentThreadId() { return uint32_t(syscall(SYS_gettid)); }

size_t ListThreads(uint32_t* ids, size_t capacity) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t count = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
      unsigned short reclen;
      memcpy(&reclen, buffer + pos + 16, sizeof reclen);
      const char* name = buffer + pos + 19;
      uint32_t id = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        id = id * 10 + uint32_t(*c - '0');
      }
      if (digits && count < capacity) ids[count++] = id;
      pos += reclen;
    }
  }
  close(fd);
  return count;
}

void PrepareThreadSuspension() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = OnSuspendSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigfillset(&action.sa_mask);
  sigaction(SuspendSignal(), &action, nullptr);
  g_prepared.store(true);
}

void SuspendThreads(const uint32_t* threads, size_t n, ThreadSuspension* suspension) {
  suspension->count = 0;
  // Without its handler the signal would end the process.
  if (!g_prepared.load()) PrepareThreadSuspension();
  uint32_t self = CurrentThreadId();
  uint32_t crashed = g_crashedThread.load();
  pid_t pid = getpid();
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t t = threads[i];
    // The crashed thread already waits in its fault handler with its registers recorded.
    if (t == self || t == crashed || used >= ThreadSuspension::kMaxThreads) continue;
    Slot& slot = g_slots[used];
    slot.state.store(kRequested);
    slot.thread.store(t, std::memory_order_release);
    if (syscall(SYS_tgkill, pid, t, SuspendSignal()) != 0) {
      slot.thread.store(0);
      slot.state.store(kIdle);
      continue;
    }
    ++used;
  }
  long long deadline = MonotonicNs() + kAnswerWaitNs;
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    while (slot.state.load(std::memory_order_acquire) == kRequested && MonotonicNs() < deadline) SleepMs(1);
    int expected = kRequested;
    if (slot.state.compare_exchange_strong(expected, kIdle)) {
      slot.thread.store(0);
      continue;
    }
    suspension->ids[suspension->count++] = slot.thread.load();
  }
}

void SuspendOtherThreads(ThreadSuspension* suspension, uint32_t spared) {
  uint32_t threads[ThreadSuspension::kMaxThreads];
  size_t n = ListThreads(threads, ThreadSuspension::kMaxThreads);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i)
    if (threads[i] != spared) threads[kept++] = threads[i];
  SuspendThreads(threads, kept, suspension);
}

void ResumeThreads(ThreadSuspension* suspension) {
  long long deadline = MonotonicNs() + kAnswerWaitNs;
  for (size_t i = 0; i < ThreadSuspension::kMaxThreads; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load() != kParked) continue;
    slot.thread.store(0);
    slot.state.store(kResumed, std::memory_order_release);
    FutexWake(&slot.state);
    // The slot is free again only once its thread has left the handler.
    while (slot.state.load(std::memory_order_acquire) == kResumed && MonotonicNs() < deadline) SleepMs(1);
  }
  suspension->count = 0;
}

const ucontext_t* FindThreadContext(uint32_t thread) {
  if (!thread) return nullptr;
  if (g_crashedThread.load() == thread) return g_crashedContext.load();
  for (Slot& slot : g_slots)
    if (slot.thread.load(std::memory_order_acquire) == thread && slot.state.load() == kParked) return &slot.context;
  return nullptr;
}

void SetCrashedThread(uint32_t thread, const ucontext_t* context) {
  g_crashedContext.store(context);
  g_crashedThread.store(thread);
}

}  // namespace Corvanta::Debug
