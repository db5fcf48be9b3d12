// A program that installs the crash reporter and then fails in the way its
// first argument names. Used by the crash tests, which start it as a child
// from inside a bundle folder of their own:
//   CrashChild <scenario> <reporter bundle> <trusted CA file> [attachment...]
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/debug/AssertionLog.h"
#include "base/debug/CrashHandlers.h"
#include "base/debug/CrashReportFile.h"
#include "base/debug/CrashReporter.h"
#include "base/debug/ErrorReporting.h"
#include "base/debug/ExceptionLog.h"
#include "base/debug/SafeFormat.h"
#include "base/process/CodeSignature.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadPool.h"

using namespace Corvanta;

namespace {

volatile int* g_null = nullptr;
volatile int g_sink = 0;
volatile int g_neverReached = -1;

// The undefined-behaviour checker would stop a null store before it faults.
#define REAL_FAULT __attribute__((noinline, no_sanitize("undefined")))

void FillMetadata(Debug::CrashReportMetadata& m, Debug::CrashReportFile&) {
  m.projectId = 127;
  Debug::SafeCopy(m.application, sizeof m.application, "Setup");
  Debug::SafeCopy(m.buildNumber, sizeof m.buildNumber, "Bootstrapper 1.2.3");
  Debug::SafeCopy(m.module, sizeof m.module, "Bootstrapper");
}

extern "C" REAL_FAULT void CrashByNullWrite() {
  *g_null = 42;
  g_sink = 1;
}

extern "C" __attribute__((noinline)) void CrashByAbort() { abort(); }

extern "C" __attribute__((noinline)) int CrashByRecursion(int depth) {
  volatile char pad[256];
  pad[0] = char(depth);
  if (depth == g_neverReached) return 0;
  return CrashByRecursion(depth + 1) + pad[0];
}

// Two functions that call each other in an order that never repeats, with
// frames far smaller than CrashByRecursion's: a stack deeper than any walk
// may step, in which no cycle can be passed over.
extern "C" __attribute__((noinline)) int RecurseUnevenlyB(uint32_t state);
extern "C" __attribute__((noinline)) int RecurseUnevenlyA(uint32_t state) {
  if (g_neverReached == -2) return 0;
  const uint32_t next = state * 1103515245u + 12345u;
  return ((next >> 16) & 1 ? RecurseUnevenlyA(next) : RecurseUnevenlyB(next)) + int(state & 1);
}
extern "C" __attribute__((noinline)) int RecurseUnevenlyB(uint32_t state) {
  if (g_neverReached == -2) return 1;
  const uint32_t next = state * 1103515245u + 12345u;
  return ((next >> 17) & 1 ? RecurseUnevenlyB(next) : RecurseUnevenlyA(next)) + int(state & 3);
}

extern "C" REAL_FAULT void CrashOnSecondThread() {
  *g_null = 7;
  g_sink = 2;
}

extern "C" __attribute__((noinline)) int Spin(int depth) {
  volatile int here = depth;
  return depth > 0 ? Spin(depth - 1) + here : here;
}

// Keeps the main thread's stack changing, as a responsive program does.
[[noreturn]] void SpinForever() {
  for (;;)
    for (int depth = 0; depth < 32; ++depth) g_sink = g_sink + Spin(depth);
}

__attribute__((noinline)) void ThrowUncaught() { throw std::runtime_error("the disc was ejected"); }

// Holds the allocator's main lock: malloc_stats prints while holding it, and
// its standard error is a pipe that is already full.
int g_lockedThread = 0;
void* HoldAllocatorLock(void*) {
  g_lockedThread = int(gettid());
  malloc_stats();
  return nullptr;
}

// True once the thread sits in write(2): /proc/<tid>/syscall starts with "1 ".
bool BlockedInWrite(int tid) {
  char path[64];
  Debug::SafeFormat(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  char text[8] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n >= 2 && text[0] == '1' && text[1] == ' ';
}

extern "C" REAL_FAULT void CrashWhileAllocatorLocked() {
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  dup2(fds[1], 2);
  fcntl(2, F_SETFL, O_NONBLOCK);
  char block[4096];
  memset(block, 'x', sizeof block);
  while (write(2, block, sizeof block) > 0) {
  }
  fcntl(2, F_SETFL, 0);
  pthread_t thread;
  pthread_create(&thread, nullptr, HoldAllocatorLock, nullptr);
  for (int i = 0; i < 10000 && !(g_lockedThread && BlockedInWrite(g_lockedThread)); ++i) usleep(1000);
  if (!g_lockedThread || !BlockedInWrite(g_lockedThread)) _exit(4);
  *g_null = 9;
  g_sink = 3;
}

// A thread parked inside dl_iterate_phdr holds the dynamic loader's lock.
std::atomic<bool> g_loaderLocked{false};
void* ParkInLoader(void*) {
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void*) -> int {
        g_loaderLocked.store(true);
        for (;;) pause();
      },
      nullptr);
  return nullptr;
}

extern "C" REAL_FAULT void CrashWhileLoaderLocked() {
  pthread_t thread;
  pthread_create(&thread, nullptr, ParkInLoader, nullptr);
  while (!g_loaderLocked.load()) usleep(1000);
  *g_null = 11;
  g_sink = 4;
}

// Threads that load and unload a library without pause take the loader's
// lock again and again.
void* LoadAndUnload(void*) {
  for (;;) {
    void* library = dlopen("libutil.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) library = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library) dlclose(library);
  }
  return nullptr;
}

extern "C" REAL_FAULT void CrashWhileLoading() {
  for (int i = 0; i < 4; ++i) {
    pthread_t thread;
    pthread_create(&thread, nullptr, LoadAndUnload, nullptr);
  }
  usleep(20000);
  *g_null = 12;
  g_sink = 5;
}

// Two threads that fault at the same moment.
std::atomic<int> g_atTheLine{0};
extern "C" REAL_FAULT void* CrashTogether(void*) {
  g_atTheLine.fetch_add(1);
  while (g_atTheLine.load() < 2) {
  }
  *g_null = 13;
  g_sink = 6;
  return nullptr;
}

int32_t OverflowOnThread(void*) { return CrashByRecursion(0); }
void* OverflowOnRawThread(void*) { return reinterpret_cast<void*>(intptr_t(CrashByRecursion(0))); }
gpointer OverflowOnGLibThread(gpointer) { return GINT_TO_POINTER(CrashByRecursion(0)); }

// How deep the main thread's stack may grow without a stack limit.
constexpr uintptr_t kUnlimitedStackBytes = 256u << 20;

// Without a stack limit the main thread's stack would grow into all of
// memory; a mapping that far below it ends the growth, as the next mapping
// below a stack does.
bool BoundUnlimitedStack() {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return true;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  void* at = reinterpret_cast<void*>((here - kUnlimitedStackBytes) & ~uintptr_t(4095));
  return mmap(at, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) == at;
}

int CountThreads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// Far more threads than a fixed table would hold, or a first page of ids; the last one started
// crashes, after saying how many there are.
extern "C" REAL_FAULT void* CrashAmongAThousandThreads(void*) {
  std::printf("threads %d\n", CountThreads());
  std::fflush(stdout);
  *g_null = 15;
  g_sink = 8;
  return nullptr;
}

// A thread that takes no signal at all.
void* Unstoppable(void*) {
  pthread_setname_np(pthread_self(), "Unstoppable");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  g_sink = 9;
  for (;;) pause();
}

void StartParkedThreads(int count) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(
            &thread, &attributes,
            [](void*) -> void* {
              for (;;) pause();
            },
            nullptr) != 0)
      _exit(9);
  }
  pthread_attr_destroy(&attributes);
}

// Many threads, each of which the report walks and names.
extern "C" REAL_FAULT void CrashWithManyThreads() {
  for (int i = 0; i < 300; ++i) {
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
          for (;;) pause();
        },
        nullptr);
  }
  *g_null = 14;
  g_sink = 7;
}

int AnswerPositive(const Debug::CrashInfo&) { return 1; }
int AnswerNegative(const Debug::CrashInfo&) { return -1; }
int AnswerZero(const Debug::CrashInfo&) { return 0; }
// A report writer that waits for something no one will ever give back.
int NeverAnswer(const Debug::CrashInfo&) {
  for (;;) pause();
}

// A report writer that writes on and on and never ends.
int WriteForever(const Debug::CrashInfo&) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (;;) Debug::WriteReportFile(fd, "frame\n", 6);
}

// One that takes 12 s in all, far longer than any pause between its writes.
int WriteSlowly(const Debug::CrashInfo&) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int i = 0; i < 24; ++i) {
    Debug::WriteReportFile(fd, "frame\n", 6);
    usleep(500000);
  }
  const char done[] = "writer done\n";
  Debug::WriteReportFile(1, done, sizeof done - 1);
  return -1;
}

void PreviousAction(int) {
  const char text[] = "previous action\n";
  ssize_t ignored = write(1, text, sizeof text - 1);
  (void)ignored;
  _exit(7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string scenario = argv[1];
  System::CodeSignatureSettings settings;
  settings.trustAnchorFile = argv[3];
  System::SetCodeSignatureSettings(settings);
  if (scenario.starts_with("base-")) {
    Debug::InstallErrorReporting("Setup", 27, 42);
  } else if (scenario.starts_with("answer-")) {
    // The crash callback's answer alone decides what follows; an action of
    // the program's own was there first.
    signal(SIGSEGV, PreviousAction);
    Debug::InstallCrashHandlers(scenario == "answer-positive"   ? AnswerPositive
                                : scenario == "answer-negative" ? AnswerNegative
                                                                : AnswerZero);
  } else if (scenario == "writer-hangs") {
    Debug::InstallCrashHandlers(NeverAnswer);
  } else if (scenario == "writer-writes-forever") {
    Debug::InstallCrashHandlers(WriteForever);
  } else if (scenario == "writer-writes-slowly") {
    Debug::InstallCrashHandlers(WriteSlowly);
  } else if (scenario == "exception-log") {
    Debug::InstallSignalHandlers(Debug::LogException);
  } else {
    Debug::CrashReporter& reporter = Debug::CrashReporter::Instance();
    if (!reporter.SetReporterPath(argv[2])) return 2;
    for (int i = 4; i < argc; ++i) reporter.AddAttachment(argv[i]);
    int installs = scenario == "install-twice" ? 2 : 1;
    for (int i = 0; i < installs; ++i) reporter.Install(FillMetadata);
    if (!reporter.ReporterProblem().empty()) std::printf("reporter problem: %s\n", reporter.ReporterProblem().c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (scenario == "null-write" || scenario == "install-twice" || scenario == "base-fault")
    CrashByNullWrite();
  else if (scenario == "held-file") {
    // A file the program holds open, as an elevated program may hold one
    // that only root can read.
    if (open(argv[3], O_RDONLY) < 0) return 6;
    CrashByNullWrite();
  } else if (scenario == "base-raise")
    Debug::RaiseError(0x1234, "src/Setup/Main.cpp", 7, "size != 0", 3);
  else if (scenario == "exception-log")
    kill(getpid(), SIGFPE);
  else if (scenario == "answer-positive" || scenario == "answer-negative" || scenario == "writer-hangs" ||
           scenario == "writer-writes-forever" || scenario == "writer-writes-slowly")
    CrashByNullWrite();
  else if (scenario == "answer-zero") {
    kill(getpid(), SIGSEGV);
    std::printf("continued\n");
  } else if (scenario == "abort")
    CrashByAbort();
  else if (scenario == "stack-overflow") {
    if (!BoundUnlimitedStack()) return 8;
    CrashByRecursion(0);
  } else if (scenario == "uneven-overflow") {
    if (!BoundUnlimitedStack()) return 8;
    RecurseUnevenlyA(1);
  } else if (scenario == "overflow-raw-thread") {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, OverflowOnRawThread, nullptr) != 0) return 5;
    pthread_join(thread, nullptr);
  } else if (scenario == "overflow-std-thread")
    std::thread([] { CrashByRecursion(0); }).join();
  else if (scenario == "overflow-glib-thread")
    g_thread_join(g_thread_new("overflow", OverflowOnGLibThread, nullptr));
  else if (scenario == "overflow-pool-worker") {
    ThreadPool pool;
    pool.Create(1, 1);
    Thread::Object* task = nullptr;
    if (!ThreadPool::Run(&pool, OverflowOnThread, nullptr, &task, false, 0)) return 5;
    Thread::Wait(task);
  } else if (scenario == "unstoppable-thread") {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Unstoppable, nullptr) != 0) return 5;
    while (g_sink != 9) usleep(1000);
    CrashByNullWrite();
  } else if (scenario == "thousand-threads") {
    StartParkedThreads(1200);
    pthread_t last;
    if (pthread_create(&last, nullptr, CrashAmongAThousandThreads, nullptr) != 0) return 5;
    pthread_join(last, nullptr);
  } else if (scenario == "second-thread")
    std::thread(CrashOnSecondThread).join();
  else if (scenario == "loader-lock")
    CrashWhileLoaderLocked();
  else if (scenario == "dlopen-loop")
    CrashWhileLoading();
  else if (scenario == "many-threads")
    CrashWithManyThreads();
  else if (scenario == "two-threads") {
    pthread_t threads[2];
    for (pthread_t& t : threads) pthread_create(&t, nullptr, CrashTogether, nullptr);
    for (pthread_t& t : threads) pthread_join(t, nullptr);
  } else if (scenario == "thread-stack-overflow") {
    // A thread of the program's thread library, which never installed anything.
    Thread::Object* thread = nullptr;
    if (!Thread::Create(OverflowOnThread, nullptr, &thread, "Overflow", false, 512 * 1024)) return 5;
    Thread::Wait(thread);
  } else if (scenario == "allocator-lock")
    CrashWhileAllocatorLocked();
  else if (scenario == "terminate")
    ThrowUncaught();
  else if (scenario == "wait")
    for (;;) pause();
  else if (scenario == "spin")
    SpinForever();
  else if (scenario == "assert")
    Debug::ReportAssertion("count > 0", "no files", "src\\Setup\\Main.cpp", 42);
  return 0;
}
