#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "base/debug/CrashInfo.h"

namespace Corvanta::Debug {

// Installs the crash handlers with the given callback, unless the process is
// traced or the user default "DisableExceptionHandler" is true. Each call does
// every step again: a new memory reserve, a new pair of handler threads
// ("Exception Handl", "Fatal Exception": names are cut to the system's 15
// bytes) on a new crash pipe, the signal actions, an alternate signal stack for
// the calling thread, one more "Async Signal Ha" thread, the terminate
// handler, and the demangler child.
//
// Hardware faults (bad access, bad instruction, arithmetic, breakpoint) are
// handed by the faulting thread to a handler thread, which writes the report on
// its own large stack while the faulting thread waits. The callback's result
// for a fault: negative, the fault takes its default course; zero, the faulting
// thread resumes; positive, the action that was installed before is run. For a
// signal sent by kill or raise: negative, the signal is sent again and the
// process ends with status 1; zero, nothing more; positive, the signal is raised
// again with its default action. For terminate: zero ends the process with
// status 1, anything else returns.
//
// SIGINT, SIGQUIT and SIGTERM are not crashes: they keep their default action.
void InstallCrashHandlers(CrashCallback callback);

// Blocks SIGABRT in the calling thread (run before main for the main thread),
// so that a SIGABRT sent to the process as a whole reaches an "Async Signal
// Ha" thread; abort() itself unblocks it on the aborting thread.
void BlockAsyncSignals();

// The newest "Exception Handl" thread; 0 before the first installation.
uint32_t GetExceptionHandlerThread();

// The terminate handler (given to std::set_terminate).
void HandleTerminate();

// Name and reason texts. A fault is a signal the kernel raised for an
// instruction (si_code above 0); anything else is a signal sent to the process.
void DescribeFault(int signal, int code, uintptr_t address, char* name, size_t nameSize, char* reason,
                   size_t reasonSize);
void DescribeSignal(const siginfo_t& info, char* name, size_t nameSize, char* reason, size_t reasonSize);
bool IsFaultSignal(int signal, int code);

}  // namespace Corvanta::Debug
