#include "base/debug/CrashHandlers.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "base/debug/AssertionLog.h"
#include "base/debug/CrashReportFile.h"
#include "base/debug/DemanglerChild.h"
#include "base/debug/SafeFormat.h"
#include "base/debug/StackWalk.h"
#include "base/debug/SymbolInfo.h"
#include "base/debug/ThreadSuspension.h"
#include "platform/preferences/Preferences.h"

namespace Corvanta::Debug {
namespace {

constexpr size_t kReserveBytes = 64 * 1024;
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr size_t kHandlerThreadStack = 8 * 1024 * 1024;
constexpr size_t kNameBytes = 32;
constexpr size_t kReasonBytes = 256;
constexpr size_t kTerminateTextBytes = 1024;
constexpr size_t kHangFrames = 50;
constexpr int kHangSamples = 1000;
constexpr long long kHangNs = 1000000000LL;
// How long a crashed thread waits for its report before it ends the process
// itself: while the report makes no write, and at most. Whatever another
// thread holds, the process ends; a report still listing thousands of threads
// on a busy machine gets its time.
constexpr long long kReportIdleNs = 8000000000LL;
constexpr long long kReportWaitNs = 20000000000LL;
constexpr long long kReportPollNs = 100000000LL;
// How long a thread that crashes while another crash is handled waits for that
// one: longer than the first crash's own wait, which ends the process.
constexpr long long kSecondCrashWaitNs = 2 * kReportWaitNs;
// The preference domain the program's user defaults live in.
constexpr const char kDefaultsDomain[] = "quillhaven";

// Signals that mean the program broke. SIGINT, SIGQUIT and SIGTERM are requests
// to stop and keep their default action.
constexpr int kCrashSignals[] = {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGABRT};

std::atomic<CrashCallback> g_callback{nullptr};
// 1 while a crash is handled; a futex word, so a second crash can wait on it.
std::atomic<int> g_crashInProgress{0};
// The thread that took the crash being handled, and the one writing its report:
// a fault of either is a fault of the report writer.
std::atomic<uint32_t> g_crashOwner{0};
std::atomic<uint32_t> g_reportingThread{0};
std::atomic<void*> g_reserve{nullptr};
std::atomic<int> g_crashPipe{-1};
std::atomic<uint32_t> g_exceptionThread{0};
std::atomic<uint32_t> g_fatalExceptionThread{0};
uint32_t g_mainThread = 0;
struct sigaction g_previous[NSIG];
bool g_havePrevious[NSIG];

// What a crashing thread hands to a handler thread: it lives on the crashing
// thread's stack, which waits until `done` is set.
struct CrashMessage {
  int signal;
  siginfo_t info;
  ucontext_t* context;
  uint32_t thread;
  int answer;
  std::atomic<int> done;
};

void FutexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

long long MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Waits while *word holds expected, until the deadline; true when it changed.
bool FutexWaitUntil(std::atomic<int>* word, int expected, long long deadlineNs) {
  while (word->load(std::memory_order_acquire) == expected) {
    long long left = deadlineNs - MonotonicNs();
    if (left <= 0) return false;
    timespec wait{time_t(left / 1000000000LL), long(left % 1000000000LL)};
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, &wait, nullptr, 0);
  }
  return true;
}

// Waits for the handler thread's report of a crash; false once its writes
// stopped for kReportIdleNs, or after kReportWaitNs in all.
bool WaitForReport(std::atomic<int>* done) {
  const long long start = MonotonicNs();
  long long lastWrite = start;
  unsigned long writes = ReportWrites();
  for (;;) {
    const long long until = std::min(lastWrite + kReportIdleNs, start + kReportWaitNs);
    if (FutexWaitUntil(done, 0, std::min(until, MonotonicNs() + kReportPollNs))) return true;
    const long long now = MonotonicNs();
    if (unsigned long seen = ReportWrites(); seen != writes) {
      writes = seen;
      lastWrite = now;
    }
    if (now >= std::min(lastWrite + kReportIdleNs, start + kReportWaitNs)) return false;
  }
}

bool BeginCrashHandling() {
  if (g_crashInProgress.exchange(1)) return false;
  g_crashOwner.store(CurrentThreadId());
  // Hand the reserve back so that the report writer finds free memory.
  if (void* reserve = g_reserve.exchange(nullptr)) munmap(reserve, kReserveBytes);
  return true;
}

void EndCrashHandling() {
  g_reportingThread.store(0);
  g_crashOwner.store(0);
  g_crashInProgress.store(0, std::memory_order_release);
  FutexWake(&g_crashInProgress);
}

bool IsCrashBeingHandledBy(uint32_t thread) {
  return thread == g_crashOwner.load() || thread == g_reportingThread.load();
}

void SetDefaultAction(int signal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The main thread is hung when its stack does not change for a second: it is
// sampled (stopped, walked, let go) every millisecond meanwhile.
bool IsMainThreadHung(uint32_t receiving) {
  if (!g_mainThread || g_mainThread == receiving) return false;  // it took the signal: it runs
  auto sample = [](StackFrame* frames, size_t capacity) -> size_t {
    ThreadSuspension one;
    SuspendThreads(&g_mainThread, 1, &one);
    if (!one.Count()) return 0;
    size_t n = WalkThreadStack(g_mainThread, 0, frames, capacity);
    ResumeThreads(&one);
    return n;
  };
  StackFrame reference[kHangFrames], now[kHangFrames];
  size_t count = sample(reference, kHangFrames);
  if (!count) return false;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < kHangSamples; ++i) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if ((t.tv_sec - start.tv_sec) * 1000000000LL + (t.tv_nsec - start.tv_nsec) > kHangNs) break;
    size_t n = sample(now, kHangFrames);
    if (n != count) return false;
    for (size_t f = 0; f < n; ++f)
      if (now[f].programCounter != reference[f].programCounter) return false;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// The handler thread's work for one crash: suspend the others, describe the
// crash, call the callback.
void ProcessCrash(CrashMessage* m) {
  g_reportingThread.store(CurrentThreadId());
  bool fault = IsFaultSignal(m->signal, m->info.si_code);
  bool fromOther = !fault && m->info.si_pid != 0 && m->info.si_pid != getpid();
  // Before anything is stopped, so that the main thread is free to move.
  bool hung = fromOther && IsMainThreadHung(m->thread);
  ThreadSuspension suspension;
  SuspendOtherThreads(&suspension, g_exceptionThread.load());
  char name[kNameBytes];
  char reason[kReasonBytes];
  CrashInfo info;
  info.name = name;
  info.reason = reason;
  uintptr_t address = reinterpret_cast<uintptr_t>(m->info.si_addr);
  info.signal = m->signal;
  info.signalCode = m->info.si_code;
  info.faultAddress = address;
  if (fault) {
    DescribeFault(m->signal, m->info.si_code, address, name, sizeof name, reason, sizeof reason);
    info.thread = m->thread;
  } else {
    DescribeSignal(m->info, name, sizeof name, reason, sizeof reason);
    if (fromOther) {
      char sender[64];
      GetProcessName(m->info.si_pid, sender, sizeof sender);
      size_t used = strlen(reason);
      SafeFormat(reason + used, sizeof reason - used, " from %s[%u]", sender, unsigned(m->info.si_pid));
    }
    if (hung) {
      size_t used = strlen(name);
      SafeCopy(name + used, sizeof name - used, " [HANG]");
    }
    // A signal the process sent itself shows the thread that sent it (abort
    // raises on the aborting thread); one from outside shows the main thread
    // when that is hung, else no thread.
    info.thread = fromOther ? (hung ? g_mainThread : 0) : m->thread;
  }
  CrashCallback callback = g_callback.load();
  m->answer = callback ? callback(info) : 1;
  ResumeThreads(&suspension);
}

bool IsHandlerThread(uint32_t thread) {
  return thread == g_exceptionThread.load() || thread == g_fatalExceptionThread.load();
}

void OnCrashSignal(int signal, siginfo_t* info, void* raw) {
  int savedErrno = errno;
  uint32_t self = CurrentThreadId();
  while (!BeginCrashHandling()) {
    // A fault of the report writer (or of the thread waiting for it) gets
    // no second report: the default action ends the process by it.
    if (IsCrashBeingHandledBy(self)) {
      SetDefaultAction(signal);
      errno = savedErrno;
      return;
    }
    // Another thread's crash is being handled: its report ends the process.
    // Should that crash be resumed instead, this one is handled after it.
    if (!FutexWaitUntil(&g_crashInProgress, 1, MonotonicNs() + kSecondCrashWaitNs)) {
      SetDefaultAction(signal);
      errno = savedErrno;
      return;
    }
  }
  CrashMessage m;
  m.signal = signal;
  m.info = *info;
  m.context = static_cast<ucontext_t*>(raw);
  m.thread = self;
  m.answer = 1;
  m.done.store(0);
  SetCrashedThread(m.thread, m.context);
  int pipe = g_crashPipe.load();
  CrashMessage* pointer = &m;
  if (pipe >= 0 && !IsHandlerThread(m.thread) && write(pipe, &pointer, sizeof pointer) == sizeof pointer) {
    // Bounded: a report writer stuck on something another thread holds
    // must not keep the process alive.
    if (!WaitForReport(&m.done)) _Exit(1);
  } else {
    ProcessCrash(&m);
  }
  SetCrashedThread(0, nullptr);
  int answer = m.answer;
  EndCrashHandling();
  if (IsFaultSignal(signal, info->si_code)) {
    if (answer > 0 && g_havePrevious[signal]) {
      const struct sigaction& previous = g_previous[signal];
      if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction)
        previous.sa_sigaction(signal, info, raw);
      else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        previous.sa_handler(signal);
      else
        SetDefaultAction(signal);
    } else if (answer != 0) {
      // The fault repeats under the default action and ends the process.
      SetDefaultAction(signal);
    }
    // Zero: the thread resumes, still guarded.
  } else if (answer < 0) {
    SetDefaultAction(signal);
    kill(getpid(), signal);
    _Exit(1);
  } else if (answer > 0) {
    SetDefaultAction(signal);
    syscall(SYS_tgkill, getpid(), CurrentThreadId(), signal);
  }
  errno = savedErrno;
}

void SetAction(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  // Not reset on delivery: a second thread crashing meanwhile must reach the
  // handler (and wait there), not die by the default action.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  struct sigaction previous;
  // Only the action found at the first installation is kept: later calls (a
  // second installation) find our own.
  if (sigaction(signal, &action, &previous) == 0 && !g_havePrevious[signal] && previous.sa_sigaction != handler) {
    g_previous[signal] = previous;
    g_havePrevious[signal] = true;
  }
}

void* ServeCrashPipe(void* raw) {
  int fd = int(reinterpret_cast<intptr_t>(raw));
  for (;;) {
    CrashMessage* m = nullptr;
    ssize_t n = read(fd, &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof m) break;
    ProcessCrash(m);
    m->done.store(1, std::memory_order_release);
    FutexWake(&m->done);
  }
  return nullptr;
}

bool StartThread(void* (*body)(void*), void* argument, size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack) pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  bool ok = pthread_create(&thread, &attr, body, argument) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

void* FatalExceptionHandler(void* raw) {
  pthread_setname_np(pthread_self(), "Fatal Exception");
  g_fatalExceptionThread.store(CurrentThreadId());
  return ServeCrashPipe(raw);
}

void* ExceptionHandler(void* raw) {
  // Kernel thread names hold 15 characters.
  pthread_setname_np(pthread_self(), "Exception Handl");
  g_exceptionThread.store(CurrentThreadId());
  if (!StartThread(FatalExceptionHandler, raw, 0)) return nullptr;
  return ServeCrashPipe(raw);
}

void* AsyncSignalHandler(void*) {
  pthread_setname_np(pthread_self(), "Async Signal Ha");
  for (;;) sleep(UINT_MAX);
  return nullptr;
}

sigset_t AsyncSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  return set;
}

bool HandlersDisabledByUser() {
  return platform::preferences::Domain(kDefaultsDomain).ReadBool("DisableExceptionHandler").value_or(false);
}

void InstallAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackBytes)
    return;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, kAltStackBytes);
}

struct LoadTime {
  LoadTime() { BlockAsyncSignals(); }
} g_loadTime;

}  // namespace

void BlockAsyncSignals() {
  sigset_t set = AsyncSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!g_mainThread) g_mainThread = CurrentThreadId();
}

uint32_t GetExceptionHandlerThread() { return g_exceptionThread.load(); }

bool IsFaultSignal(int signal, int code) {
  return code > 0 &&
         (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP);
}

void DescribeFault(int signal, int code, uintptr_t address, char* name, size_t nameSize, char* reason,
                   size_t reasonSize) {
  auto at = [&](const char* what) {
    SafeFormat(reason, reasonSize, "%s at 0x%08llX", what, (unsigned long long)address);
  };
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      SafeCopy(name, nameSize, "EXC_BAD_ACCESS");
      at(signal == SIGSEGV && code != SEGV_ACCERR ? "KERN_INVALID_ADDRESS" : "KERN_PROTECTION_FAILURE");
      return;
    case SIGILL:
      SafeCopy(name, nameSize, "EXC_BAD_INSTRUCTION");
      SafeCopy(reason, reasonSize, "EXC_I386_INVOP");
      return;
    case SIGFPE: {
      SafeCopy(name, nameSize, "EXC_ARITHMETIC");
      const char* text = code == FPE_INTDIV   ? "EXC_I386_DIV"
                         : code == FPE_INTOVF ? "EXC_I386_INTO"
                         : code == FPE_FLTSUB ? "EXC_I386_BOUND"
                                              : "EXC_I386_SSEEXTERR";
      SafeCopy(reason, reasonSize, text);
      return;
    }
    case SIGTRAP:
      SafeCopy(name, nameSize, "EXC_BREAKPOINT");
      SafeCopy(reason, reasonSize, code == TRAP_TRACE ? "EXC_I386_SGL" : "EXC_I386_BPT");
      return;
    default:
      SafeFormat(name, nameSize, "0x%08X", unsigned(signal));
      SafeFormat(reason, reasonSize, "0x%016llX", (unsigned long long)code);
  }
}

void DescribeSignal(const siginfo_t& info, char* name, size_t nameSize, char* reason, size_t reasonSize) {
  static const char* const kNames[] = {nullptr,   "SIGHUP",  "SIGINT", "SIGQUIT", "SIGILL",  "SIGTRAP",
                                       "SIGABRT", "SIGBUS",  "SIGFPE", "SIGKILL", "SIGUSR1", "SIGSEGV",
                                       "SIGUSR2", "SIGPIPE", nullptr,  "SIGTERM"};
  int signal = info.si_signo;
  if (signal > 0 && signal < int(sizeof kNames / sizeof kNames[0]) && kNames[signal])
    SafeCopy(name, nameSize, kNames[signal]);
  else
    SafeFormat(name, nameSize, "%d", signal);
  const char* description = sigdescr_np(signal);
  if (!description) description = "";
  bool addressed = signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV;
  // A signal from kill, sigqueue or tgkill has no fault address: its
  // sender's pid is stored where the address would be.
  bool sent = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
  if (addressed && sent)
    SafeFormat(reason, reasonSize, "%s sent by pid %d", description, int(info.si_pid));
  else if (addressed)
    SafeFormat(reason, reasonSize, "%s at 0x%08llX", description,
               (unsigned long long)reinterpret_cast<uintptr_t>(info.si_addr));
  else
    SafeCopy(reason, reasonSize, description);
}

void HandleTerminate() {
  if (!BeginCrashHandling()) return;
  ThreadSuspension suspension;
  SuspendOtherThreads(&suspension, g_exceptionThread.load());
  static char name[kTerminateTextBytes];
  static char reason[kTerminateTextBytes];
  SafeCopy(name, sizeof name, "UNKNOWN");
  SafeCopy(reason, sizeof reason, "UNKNOWN");
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    if (!CrashDemangler().Demangle(type->name(), name, sizeof name) || !name[0])
      SafeCopy(name, sizeof name, type->name());
    try {
      throw;
    } catch (const std::exception& e) {
      SafeCopy(reason, sizeof reason, e.what());
    } catch (...) {
    }
  }
  CrashInfo info;
  info.name = name;
  info.reason = reason;
  info.thread = CurrentThreadId();
  CrashCallback callback = g_callback.load();
  int answer = callback ? callback(info) : 1;
  if (answer == 0) _Exit(1);
  ResumeThreads(&suspension);
  EndCrashHandling();
}

void InstallCrashHandlers(CrashCallback callback) {
  if (IsDebuggerAttached() || HandlersDisabledByUser()) return;
  g_callback.store(callback);
  void* reserve = mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserve != MAP_FAILED) g_reserve.store(reserve);
  CrashDemangler().Start();
  PrepareThreadSuspension();
  PrepareStackWalk();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    // The write end stays open for the life of the process; the previous
    // pipe's threads keep waiting on theirs.
    g_exceptionThread.store(0);
    g_fatalExceptionThread.store(0);
    if (StartThread(ExceptionHandler, reinterpret_cast<void*>(intptr_t(fds[0])), kHandlerThreadStack)) {
      // A crashing thread hands over only once both handler threads are known,
      // so that neither of them hands a crash of its own to itself.
      for (int i = 0; i < 2000 && (!g_exceptionThread.load() || !g_fatalExceptionThread.load()); ++i) usleep(1000);
      g_crashPipe.store(fds[1]);
    } else {
      close(fds[0]);
      close(fds[1]);
    }
  }

  InstallAlternateStack();
  for (int signal : kCrashSignals) SetAction(signal, OnCrashSignal);

  sigset_t set = AsyncSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (StartThread(AsyncSignalHandler, nullptr, kHandlerThreadStack)) pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::set_terminate(HandleTerminate);
}

}  // namespace Corvanta::Debug
