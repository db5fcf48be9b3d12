#include "base/debug/StackWalk.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <alloca.h>
#include <atomic>
#include <vector>

#include "base/debug/SymbolInfo.h"
#include "base/debug/ThreadSuspension.h"

namespace Corvanta::Debug {
namespace {

// A thread that recurses to a depth, records its own stack there with the C
// library's unwinder, and waits to be walked.
struct Recursion {
  enum Shape { kOneFunction, kThreeFunctions, kGrowingFrames, kTwoRecursions };
  Shape shape;
  int depth;
  std::atomic<uint32_t> thread{0};
  std::atomic<bool> done{false};
  std::vector<void*> own;  // its own backtrace, innermost first
};

void Park(Recursion* r);
int StepA(Recursion* r, int depth);

// A cycle of three functions, as mutual recursion gives.
__attribute__((noinline)) int StepC(Recursion* r, int depth) {
  volatile char pad[40];
  pad[0] = char(depth);
  return StepA(r, depth - 1) + pad[0];
}
__attribute__((noinline)) int StepB(Recursion* r, int depth) {
  volatile char pad[8];
  pad[0] = char(depth);
  return StepC(r, depth - 1) + pad[0];
}

// A second recursion, below the first.
__attribute__((noinline)) int StepD(Recursion* r, int depth) {
  if (depth <= 0) {
    Park(r);
    return 0;
  }
  volatile char pad[72];
  pad[0] = char(depth);
  return StepD(r, depth - 1) + pad[0];
}

__attribute__((noinline)) int StepA(Recursion* r, int depth) {
  if (depth <= 0) {
    Park(r);
    return 0;
  }
  if (r->shape == Recursion::kTwoRecursions && depth == r->depth / 2) return StepD(r, depth);
  volatile char pad[24];
  pad[0] = char(depth);
  if (r->shape == Recursion::kThreeFunctions) return StepB(r, depth - 1) + pad[0];
  if (r->shape == Recursion::kGrowingFrames) {
    // No two frames take the same stack: nothing repeats.
    volatile char* grow = static_cast<volatile char*>(alloca(size_t(16 + depth % 64 * 16)));
    grow[0] = pad[0];
    return StepA(r, depth - 1) + grow[0];
  }
  return StepA(r, depth - 1) + pad[0];
}

__attribute__((noinline)) void Park(Recursion* r) {
  r->own.resize(size_t(r->depth) + 64);
  r->own.resize(size_t(backtrace(r->own.data(), int(r->own.size()))));
  r->thread = CurrentThreadId();
  while (!r->done) usleep(1000);
}

void* RunRecursion(void* raw) {
  auto* r = static_cast<Recursion*>(raw);
  StepA(r, r->depth);
  return nullptr;
}

bool InFunction(uintptr_t pc, const char* name) {
  return std::string(GetSymbolInfo(pc - 1).symbol).find(name) != std::string::npos;
}

// However the recursion is shaped, the walk counts every frame and its list
// ends with the stack's real outermost frames.
TEST(StackWalkTest, ADeepRecursionIsWalkedToItsOutermostFrameWithEveryFrameCounted) {
  struct Case {
    const char* shape;
    Recursion::Shape value;
    int depth;
  } cases[] = {{"one function", Recursion::kOneFunction, 200000},
               {"three functions", Recursion::kThreeFunctions, 200000},
               {"two recursions, one below the other", Recursion::kTwoRecursions, 200000},
               {"frames of changing size", Recursion::kGrowingFrames, 20000}};
  for (const Case& c : cases) {
    Recursion r;
    r.shape = c.value;
    r.depth = c.depth;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128u << 20);
    pthread_t handle;
    ASSERT_EQ(pthread_create(&handle, &attributes, RunRecursion, &r), 0);
    pthread_attr_destroy(&attributes);
    while (!r.thread) usleep(1000);

    constexpr size_t kCapacity = 100;
    StackFrame frames[kCapacity];
    size_t n = 0;
    {
      uint32_t id = r.thread;
      ThreadSuspension suspension;
      SuspendThreads(&id, 1, &suspension);
      ASSERT_EQ(suspension.Count(), 1u) << c.shape;
      n = WalkThreadStack(id, 0, frames, kCapacity);
    }
    r.done = true;
    pthread_join(handle, nullptr);

    ASSERT_EQ(n, kCapacity) << c.shape;
    // Line the two walks up at the frame of Park, which both have.
    size_t park = 0;
    while (park < 25 && !InFunction(frames[park].programCounter, "Park")) ++park;
    ASSERT_LT(park, 25u) << c.shape;
    size_t ownPark = 0;  // a sanitizer's backtrace() adds a frame of its own
    while (ownPark < r.own.size() && ownPark < 4 && !InFunction(uintptr_t(r.own[ownPark]), "Park")) ++ownPark;
    ASSERT_LT(ownPark, 4u) << c.shape;
    EXPECT_EQ(frames[kCapacity - 1].index - frames[park].index, r.own.size() - 1 - ownPark) << c.shape;
    for (size_t k = 1; k <= 75; ++k)
      EXPECT_EQ(frames[kCapacity - k].programCounter, uintptr_t(r.own[r.own.size() - k])) << c.shape << " frame " << k;
    for (size_t i = park + 1; i < 25; ++i)
      EXPECT_EQ(frames[i].programCounter, uintptr_t(r.own[i - park + ownPark])) << c.shape << " frame " << i;
  }
}

}  // namespace
}  // namespace Corvanta::Debug
