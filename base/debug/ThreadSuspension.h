#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

uint32_t CurrentThreadId();

// The threads of this process, from /proc/self/task, without allocating.
// Returns how many ids were stored (at most capacity).
size_t ListThreads(uint32_t* ids, size_t capacity);

// Thread ids in memory mapped for the list, never the allocator's, so that
// every thread of the process can be held inside a crash handler, however
// many there are.
class ThreadList {
 public:
  ThreadList() = default;
  ~ThreadList();
  ThreadList(const ThreadList&) = delete;
  ThreadList& operator=(const ThreadList&) = delete;

  // Replaces the list with the threads of the process; false when they cannot
  // be read or held.
  bool ReadProcess();
  bool Add(uint32_t id);
  // Sorts the ids, after which Contains finds one by bisection.
  void Sort();
  bool Contains(uint32_t id) const;
  void Clear() { count_ = 0; }
  size_t Count() const { return count_; }
  uint32_t operator[](size_t i) const { return ids_[i]; }
  const uint32_t* Ids() const { return ids_; }

 private:
  bool Reserve(size_t capacity);

  uint32_t* ids_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;
  bool sorted_ = true;
};

// Stops threads of the process by a signal whose handler records the
// thread's registers and waits until ResumeThreads. Threads that do not
// answer within a bounded wait (the signal blocked, the thread gone) are left
// out. Safe inside a signal handler: the bookkeeping lives in memory mapped
// for it.
struct ThreadSuspension {
  static constexpr size_t kMaxRounds = 8;
  ThreadSuspension() = default;
  ~ThreadSuspension();
  ThreadSuspension(const ThreadSuspension&) = delete;
  ThreadSuspension& operator=(const ThreadSuspension&) = delete;
  size_t Count() const { return stopped.Count(); }

  ThreadList stopped;  // the threads that stand stopped
  struct SlotBlock* blocks[kMaxRounds] = {};
  size_t blockCount = 0;
};
// Every thread but the calling one and `spared`: the process is listed again
// after each round, until a listing finds no thread that was not asked yet,
// so that threads started meanwhile are stopped too.
void SuspendOtherThreads(ThreadSuspension* suspension, uint32_t spared);
// The listed threads only.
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
