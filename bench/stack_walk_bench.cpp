// Walking a deep stack, as the crash report walks a thread that overflowed its
// stack: another thread, stopped, walked with room for 100 frames (the
// innermost and outermost kept), against the two unwinders a program finds at
// hand walking its own stack to the same depth: glibc's backtrace() and
// libunwind's local unw_backtrace().
#include <execinfo.h>
#include <libunwind.h>
#include <pthread.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <vector>

#include "base/debug/StackWalk.h"
#include "base/debug/ThreadSuspension.h"

namespace {

using namespace Corvanta::Debug;

constexpr size_t kCapacity = 100;
// Room for the deepest recursion.
constexpr size_t kStackBytes = 512ull << 20;

std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_deepThread{0};
volatile int g_sink = 0;

// One frame of a recursion, a little over 64 bytes of stack each; at the
// bottom it runs `bottom`.
template <typename Bottom>
__attribute__((noinline)) int Recurse(int depth, Bottom& bottom) {
  volatile char pad[48];
  pad[0] = char(depth);
  if (depth == 0) {
    bottom();
    return pad[0];
  }
  return Recurse(depth - 1, bottom) + pad[0];
}

// Runs body on a thread with a stack large enough for it, and waits for it.
void RunOnLargeStack(std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  auto entry = [](void* raw) -> void* {
    (*static_cast<std::function<void()>*>(raw))();
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, entry, &body) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// A thread parked at the bottom of a recursion of `depth` frames.
class DeepThread {
 public:
  explicit DeepThread(int depth) : depth_(depth) {
    g_stop = false;
    g_deepThread = 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    pthread_create(&thread_, &attributes, Body, this);
    pthread_attr_destroy(&attributes);
    while (!g_deepThread) usleep(100);
  }
  ~DeepThread() {
    g_stop = true;
    pthread_join(thread_, nullptr);
  }
  uint32_t Id() const { return g_deepThread; }

 private:
  static void* Body(void* raw) {
    auto park = [] {
      g_deepThread = CurrentThreadId();
      while (!g_stop) usleep(1000);
    };
    g_sink = Recurse(static_cast<DeepThread*>(raw)->depth_, park);
    return nullptr;
  }
  int depth_;
  pthread_t thread_;
};

void BM_WalkStoppedThread(benchmark::State& state) {
  const int depth = int(state.range(0));
  DeepThread deep(depth);
  StackFrame frames[kCapacity];
  uint32_t id = deep.Id();
  size_t count = 0;
  for (auto _ : state) {
    ThreadSuspension suspension;
    SuspendThreads(&id, 1, &suspension);
    count = WalkThreadStack(id, 0, frames, kCapacity);
    ResumeThreads(&suspension);
  }
  if (count != kCapacity || frames[kCapacity - 1].index < uint32_t(depth)) state.SkipWithError("the walk fell short");
  state.SetItemsProcessed(int64_t(state.iterations()) * depth);
}
BENCHMARK(BM_WalkStoppedThread)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The peers walk the benchmark's own stack, parked the same way.
template <typename Walk>
void WalkOwnStack(benchmark::State& state, Walk walk) {
  const int depth = int(state.range(0));
  std::vector<void*> addresses(size_t(depth) + 64);
  int count = 0;
  auto loop = [&] {
    for (auto _ : state) count = walk(addresses.data(), int(addresses.size()));
  };
  RunOnLargeStack([&] { g_sink = Recurse(depth, loop); });
  if (count < depth) state.SkipWithError("the walk fell short");
  state.SetItemsProcessed(int64_t(state.iterations()) * depth);
}

void BM_GlibcBacktrace(benchmark::State& state) {
  WalkOwnStack(state, [](void** a, int n) { return backtrace(a, n); });
}
BENCHMARK(BM_GlibcBacktrace)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LibunwindLocal(benchmark::State& state) {
  WalkOwnStack(state, [](void** a, int n) { return unw_backtrace(a, n); });
}
BENCHMARK(BM_LibunwindLocal)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
