#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

// The threads of this process, from /proc/self/task, without allocating.
// Returns how many ids were stored (at most capacity).
size_t ListThreads(uint32_t* ids, size_t capacity);

uint32_t CurrentThreadId();

// Stops every thread of the process except the calling one and `spared`, by a
// signal whose handler records the thread's registers and waits until
// ResumeThreads. Threads that do not answer within a bounded wait (the signal
// blocked, the thread gone) are left out. Safe inside a signal handler.
struct ThreadSuspension {
  static constexpr size_t kMaxThreads = 256;
  size_t count = 0;
  uint32_t ids[kMaxThreads];
};
void SuspendOtherThreads(ThreadSuspension* suspension, uint32_t spared);
// The same for the listed threads only.
void SuspendThreads(const uint32_t* threads, size_t count, ThreadSuspension* suspension);
void ResumeThreads(ThreadSuspension* suspension);

// Installs the suspension signal's handler; done by the crash handler set-up
// and by the first suspension.
void PrepareThreadSuspension();

// The registers recorded for a thread: a suspended thread, or the crashed one
// (SetCrashedThread, from its fault handler). Null when none are known.
const ucontext_t* FindThreadContext(uint32_t thread);
void SetCrashedThread(uint32_t thread, const ucontext_t* context);

}  // namespace Corvanta::Debug
