/*
 * Catches five signals, passes their registers to one callback, and then hands each signal back to
 * the action that was in force before. It also formats such an exception and appends it to a log,
 * which a callback can do by calling LogException. Installing must come first, because it saves
 * the previous actions and finds the log folder while allocating is still allowed.
 */
#include "base/debug/ExceptionLog.h"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/debug/ReportFolder.h"
#include "base/debug/SafeFormat.h"
#include "base/string/BundlePath.h"

namespace Corvanta::Debug {
namespace {

// A signal's position here is also its slot in g_previous.
constexpr int kSignals[] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Doubles as the installed flag: null means that no handlers are in place.
std::atomic<ExceptionCallback> g_callback{nullptr};
struct sigaction g_previous[kSignalCount];
std::atomic<uintptr_t> g_lastAddress{0};
char g_folder[1024];

// Runs the callback, then puts the previous action back, so a given signal reaches this handler
// once per installation.
void OnSignal(int signal, siginfo_t* info, void* raw) {
  int savedErrno = errno;
  ExceptionCallback callback = g_callback.load();
  size_t slot = 0;
  while (slot < kSignalCount && kSignals[slot] != signal) ++slot;
  if (callback) {
    const auto* uc = static_cast<const ucontext_t*>(raw);
    const greg_t* g = uc->uc_mcontext.gregs;
    ExceptionRegisters r{};
    r.rax = uint64_t(g[REG_RAX]);
    r.rbx = uint64_t(g[REG_RBX]);
    r.rcx = uint64_t(g[REG_RCX]);
    r.rdx = uint64_t(g[REG_RDX]);
    r.rsi = uint64_t(g[REG_RSI]);
    r.rdi = uint64_t(g[REG_RDI]);
    r.rbp = uint64_t(g[REG_RBP]);
    r.rsp = uint64_t(g[REG_RSP]);
    r.rip = uint64_t(g[REG_RIP]);
    r.eflags = uint64_t(g[REG_EFL]);
    // One 64-bit value packs the selectors in 16-bit fields, cs lowest, then gs and fs: 0x33 gives
    // cs 0x33 and zero for the others.
    uint64_t segments = uint64_t(g[REG_CSGSFS]);
    r.cs = uint16_t(segments);
    r.gs = uint16_t(segments >> 16);
    r.fs = uint16_t(segments >> 32);
    if (uc->uc_mcontext.fpregs) r.mxcsr = uc->uc_mcontext.fpregs->mxcsr;
    // Stored before the callback runs, so the callback can already ask for it. It is the address
    // of the instruction, not of the data it touched.
    g_lastAddress.store(uintptr_t(r.rip));
    callback(ExceptionKindForSignal(signal), signal, uintptr_t(r.rip), r);
  }
  // Returning would repeat a fault forever, or swallow an interrupt: the
  // previous action takes over, and the signal is raised again for it.
  if (slot < kSignalCount) {
    sigaction(signal, &g_previous[slot], nullptr);
    // A real fault needs no raise: on return the instruction runs again and faults under the
    // previous action. A signal sent by a process (si_code of 0 or less) or a SIGINT would not
    // recur by itself. The raised signal stays blocked until this handler returns.
    if (info->si_code <= 0 || (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE))
      raise(signal);
  }
  errno = savedErrno;
}

}  // namespace

const char* ExceptionKindName(int kind) {
  static const char* const kNames[] = {
      "no exception",   "unknown exception",        "illegal instruction", "memory access violation",
      "divide by zero", "floating-point exception", "interrupt/break"};
  return kind >= 0 && kind <= 6 ? kNames[kind] : kNames[1];
}

// An integer division by zero also arrives as SIGFPE, so it is reported as kind 5 and not as
// kDivideByZero.
int ExceptionKindForSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return kInterruptBreak;
    case SIGILL:
      return kIllegalInstruction;
    case SIGFPE:
      return kFloatingPointException;
    case SIGBUS:
    case SIGSEGV:
      return kMemoryAccessViolation;
    default:
      return kUnknownException;
  }
}

bool InstallSignalHandlers(ExceptionCallback callback) {
  if (!callback) {
    if (!g_callback.load()) return true;
    // The actions go back before the callback is cleared, so a signal that arrives in between
    // still finds it.
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_callback.store(nullptr);
    return true;
  }
  // A second installation would save OnSignal as its own previous action, and the original actions
  // would be lost.
  if (g_callback.load()) return false;
  char folder[1024];
  // A folder set earlier by the caller is kept.
  if (!g_folder[0] && System::GetApplicationDirectory(folder, sizeof folder)) SetExceptionLogFolder(folder);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = OnSignal;
  // SA_ONSTACK uses the thread's alternate stack if it has one, without which an overflowed stack
  // leaves no room for the handler.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    // If the third signal (i = 2) fails, slots 1 and 0 are restored; the callback is still null,
    // so a later call can try again.
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      while (i-- > 0) sigaction(kSignals[i], &g_previous[i], nullptr);
      return false;
    }
  }
  g_callback.store(callback);
  return true;
}

uintptr_t LastExceptionAddress() { return g_lastAddress.load(); }

void SetExceptionLogFolder(const char* folder) { SafeCopy(g_folder, sizeof g_folder, folder); }

// The labels are the 32-bit register names, but the values are 64-bit and grow past eight digits
// when needed. The native code is the signal number; segments and mxcsr are not printed.
void FormatException(int kind, int signal, uintptr_t address, const ExceptionRegisters& r, char* buffer,
                     unsigned long size) {
  SafeFormat(buffer, size,
             "\n\tCorvanta Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%08llx\n"
             "\tEAX    = 0x%08llx\n\tEBX    = 0x%08llx\n\tECX    = 0x%08llx\n\tEDX    = 0x%08llx\n"
             "\tEDI    = 0x%08llx\n\tESI    = 0x%08llx\n\tESP    = 0x%08llx\n\tEBP    = 0x%08llx\n"
             "\tEIP    = 0x%08llx\n\tEFLAGS = 0x%08llx\n\t",
             ExceptionKindName(kind), unsigned(signal), (unsigned long long)address, (unsigned long long)r.rax,
             (unsigned long long)r.rbx, (unsigned long long)r.rcx, (unsigned long long)r.rdx, (unsigned long long)r.rdi,
             (unsigned long long)r.rsi, (unsigned long long)r.rsp, (unsigned long long)r.rbp, (unsigned long long)r.rip,
             (unsigned long long)r.eflags);
}

// Works with a stack buffer and plain descriptors. The folder's descriptor can be closed before
// writing, since the log's own stays valid; if the log can't be opened, the exception is dropped
// silently.
void LogException(int kind, int signal, uintptr_t address, const ExceptionRegisters& registers) {
  char text[1024];
  FormatException(kind, signal, address, registers, text, sizeof text);
  int folder = OpenReportFolder(g_folder, "");
  int fd = OpenLogForAppend(folder, "Exceptions.log");
  if (folder >= 0) close(folder);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
  close(fd);
}

}  // namespace Corvanta::Debug
