#include "base/debug/ThreadSuspension.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace Corvanta::Debug {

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

// The slots of one round of a suspension, in one mapping behind this header.
// The signal carries the address of its thread's slot.
struct alignas(alignof(Slot)) SlotBlock {
  size_t bytes;
  size_t count;
  Slot* Slots() { return reinterpret_cast<Slot*>(this + 1); }
  Slot& operator[](size_t i) { return Slots()[i]; }
};

namespace {

// Blocks in use, for the signal handler to check the slot it was handed (a
// signal may come late, or from elsewhere) and for FindThreadContext.
constexpr size_t kMaxBlocks = 64;
std::atomic<SlotBlock*> g_blocks[kMaxBlocks];
// Handlers running; a block is unmapped only once none runs after it left
// the table.
std::atomic<int> g_handlersInside{0};
std::atomic<uint32_t> g_crashedThread{0};
std::atomic<const ucontext_t*> g_crashedContext{nullptr};
std::atomic<bool> g_prepared{false};

// How long the threads of one round together may take to answer the
// suspension signal (and to leave its handler on resumption): one deadline
// for all, so that many threads that never answer cannot add up to a hang.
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

void* MapBytes(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

size_t PageRounded(size_t bytes) {
  const size_t page = 4096;
  return (bytes + page - 1) / page * page;
}

Slot* RegisteredSlot(const void* pointer) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  for (auto& entry : g_blocks) {
    SlotBlock* block = entry.load();
    if (!block) continue;
    const auto first = reinterpret_cast<uintptr_t>(block->Slots());
    if (address < first || address >= first + block->count * sizeof(Slot)) continue;
    if ((address - first) % sizeof(Slot) != 0) return nullptr;
    return reinterpret_cast<Slot*>(address);
  }
  return nullptr;
}

SlotBlock* NewBlock(size_t count) {
  const size_t bytes = PageRounded(sizeof(SlotBlock) + count * sizeof(Slot));
  void* memory = MapBytes(bytes);
  if (!memory) return nullptr;
  auto* block = new (memory) SlotBlock{bytes, count};
  for (size_t i = 0; i < count; ++i) new (&(*block)[i]) Slot();
  for (auto& entry : g_blocks) {
    SlotBlock* none = nullptr;
    if (entry.compare_exchange_strong(none, block)) return block;
  }
  munmap(block, bytes);
  return nullptr;
}

// Unmaps the block once no handler can touch it. A thread that never left
// the handler in time keeps its block mapped for good.
void FreeBlock(SlotBlock* block) {
  for (size_t i = 0; i < block->count; ++i)
    if ((*block)[i].state.load() != kIdle) return;
  for (auto& entry : g_blocks) {
    SlotBlock* expected = block;
    entry.compare_exchange_strong(expected, nullptr);
  }
  const long long deadline = MonotonicNs() + kAnswerWaitNs;
  while (g_handlersInside.load() != 0) {
    if (MonotonicNs() >= deadline) return;
    sched_yield();
  }
  munmap(block, block->bytes);
}

bool SendSuspendSignal(pid_t pid, uint32_t thread, Slot* slot) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SuspendSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = pid;
  info.si_uid = getuid();
  info.si_value.sival_ptr = slot;
  return syscall(SYS_rt_tgsigqueueinfo, pid, thread, SuspendSignal(), &info) == 0;
}

void OnSuspendSignal(int, siginfo_t* info, void* raw) {
  int savedErrno = errno;
  g_handlersInside.fetch_add(1);
  Slot* slot =
      info->si_code == SI_QUEUE && info->si_pid == getpid() ? RegisteredSlot(info->si_value.sival_ptr) : nullptr;
  if (slot && slot->thread.load(std::memory_order_acquire) == CurrentThreadId()) {
    // The registers must be in place before the suspender sees the thread parked.
    memcpy(&slot->context, raw, sizeof(ucontext_t));
    int expected = kRequested;
    if (slot->state.compare_exchange_strong(expected, kParked)) {
      FutexWake(&slot->state);
      while (slot->state.load(std::memory_order_acquire) == kParked) FutexWait(&slot->state, kParked);
      slot->state.store(kIdle, std::memory_order_release);
    }
  }
  g_handlersInside.fetch_sub(1);
  errno = savedErrno;
}

// Calls visit for each thread id of the process; false when the list cannot
// be read or visit asks to stop.
template <typename Visit>
bool ForEachThread(Visit visit) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  alignas(8) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (long pos = 0; pos < n && ok;) {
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
      if (digits) ok = visit(id);
      pos += reclen;
    }
    if (!ok) break;
  }
  close(fd);
  return ok;
}

// One round: asks each listed thread to stop and waits for the answers.
void SuspendRound(const uint32_t* threads, size_t n, ThreadSuspension* suspension) {
  if (suspension->blockCount >= ThreadSuspension::kMaxRounds) return;
  SlotBlock* block = NewBlock(n ? n : 1);
  if (!block) return;
  suspension->blocks[suspension->blockCount++] = block;
  const uint32_t self = CurrentThreadId();
  const uint32_t crashed = g_crashedThread.load();
  const pid_t pid = getpid();
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t t = threads[i];
    // The crashed thread already waits in its fault handler with its registers recorded.
    if (t == self || t == crashed) continue;
    Slot& slot = (*block)[used];
    slot.state.store(kRequested);
    slot.thread.store(t, std::memory_order_release);
    if (!SendSuspendSignal(pid, t, &slot)) {
      slot.thread.store(0);
      slot.state.store(kIdle);
      continue;
    }
    ++used;
  }
  const long long deadline = MonotonicNs() + kAnswerWaitNs;
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = (*block)[i];
    while (slot.state.load(std::memory_order_acquire) == kRequested && MonotonicNs() < deadline) SleepMs(1);
    int expected = kRequested;
    if (slot.state.compare_exchange_strong(expected, kIdle)) {
      slot.thread.store(0);
      continue;
    }
    suspension->stopped.Add(slot.thread.load());
  }
}

}  // namespace

uint32_t CurrentThreadId() { return uint32_t(syscall(SYS_gettid)); }

size_t ListThreads(uint32_t* ids, size_t capacity) {
  size_t count = 0;
  ForEachThread([&](uint32_t id) {
    if (count < capacity) ids[count++] = id;
    return true;
  });
  return count;
}

ThreadList::~ThreadList() {
  if (ids_) munmap(ids_, mapped_);
}

bool ThreadList::Reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  size_t wanted = capacity_ ? capacity_ : 1024;
  while (wanted < capacity) wanted *= 2;
  const size_t bytes = PageRounded(wanted * sizeof(uint32_t));
  auto* grown = static_cast<uint32_t*>(MapBytes(bytes));
  if (!grown) return false;
  if (ids_) {
    memcpy(grown, ids_, count_ * sizeof(uint32_t));
    munmap(ids_, mapped_);
  }
  ids_ = grown;
  mapped_ = bytes;
  capacity_ = bytes / sizeof(uint32_t);
  return true;
}

bool ThreadList::Add(uint32_t id) {
  if (!Reserve(count_ + 1)) return false;
  if (count_ && id < ids_[count_ - 1]) sorted_ = false;
  ids_[count_++] = id;
  return true;
}

bool ThreadList::ReadProcess() {
  Clear();
  sorted_ = true;
  return ForEachThread([this](uint32_t id) { return Add(id); });
}

void ThreadList::Sort() {
  if (ids_) std::sort(ids_, ids_ + count_);
  sorted_ = true;
}

bool ThreadList::Contains(uint32_t id) const {
  if (sorted_) return std::binary_search(ids_, ids_ + count_, id);
  return std::find(ids_, ids_ + count_, id) != ids_ + count_;
}

ThreadSuspension::~ThreadSuspension() { ResumeThreads(this); }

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
  // Without its handler the signal would end the process.
  if (!g_prepared.load()) PrepareThreadSuspension();
  SuspendRound(threads, n, suspension);
}

void SuspendOtherThreads(ThreadSuspension* suspension, uint32_t spared) {
  if (!g_prepared.load()) PrepareThreadSuspension();
  ThreadList asked, listed, round;
  if (spared) asked.Add(spared);
  for (size_t r = 0; r < ThreadSuspension::kMaxRounds; ++r) {
    if (!listed.ReadProcess()) break;
    round.Clear();
    for (size_t i = 0; i < listed.Count(); ++i)
      if (!asked.Contains(listed[i])) round.Add(listed[i]);
    if (!round.Count()) break;
    for (size_t i = 0; i < round.Count(); ++i) asked.Add(round[i]);
    asked.Sort();
    SuspendRound(round.Ids(), round.Count(), suspension);
  }
}

void ResumeThreads(ThreadSuspension* suspension) {
  const long long deadline = MonotonicNs() + kAnswerWaitNs;
  for (size_t b = 0; b < suspension->blockCount; ++b) {
    SlotBlock* block = suspension->blocks[b];
    for (size_t i = 0; i < block->count; ++i) {
      Slot& slot = (*block)[i];
      if (slot.state.load() != kParked) continue;
      slot.thread.store(0);
      slot.state.store(kResumed, std::memory_order_release);
      FutexWake(&slot.state);
    }
    // A slot is free again only once its thread has left the handler.
    for (size_t i = 0; i < block->count; ++i)
      while ((*block)[i].state.load(std::memory_order_acquire) == kResumed && MonotonicNs() < deadline) SleepMs(1);
  }
  for (size_t b = 0; b < suspension->blockCount; ++b) FreeBlock(suspension->blocks[b]);
  suspension->blockCount = 0;
  suspension->stopped.Clear();
}

const ucontext_t* FindThreadContext(uint32_t thread) {
  if (!thread) return nullptr;
  if (g_crashedThread.load() == thread) return g_crashedContext.load();
  for (auto& entry : g_blocks) {
    SlotBlock* block = entry.load();
    if (!block) continue;
    for (size_t i = 0; i < block->count; ++i) {
      Slot& slot = (*block)[i];
      if (slot.thread.load(std::memory_order_acquire) == thread && slot.state.load() == kParked) return &slot.context;
    }
  }
  return nullptr;
}

void SetCrashedThread(uint32_t thread, const ucontext_t* context) {
  g_crashedContext.store(context);
  g_crashedThread.store(thread);
}

}  // namespace Corvanta::Debug
