// Counts heap allocations made by this binary's threads while a counter is
// armed; the replacement forwards to malloc/free, so other tests of the
// binary are unaffected.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "base/log/crv/AnalyticRecord.h"
#include "base/log/crv/LogCore.h"
#include "base/log/crv/Record.h"

namespace {

// Both variables are per thread, so allocations by other threads do not disturb a count.
thread_local bool t_counting = false;
thread_local int t_allocations = 0;

// Counts calls to operator new only; memory that C code takes from malloc directly does not show
// up.
void* CountedAllocate(std::size_t size) {
  if (t_counting) ++t_allocations;
  // malloc may return null for size 0, which would look like a failure here, so at least one byte
  // is requested.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
// Reports failure by returning null, so it cannot go through CountedAllocate, which throws.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// All the replaced forms of new take their memory from malloc, so each form of delete must hand it
// to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace crv::log {
namespace {

// Counts for as long as the object lives, on the thread that made it. Counters must not be nested:
// an inner one resets the count and switches counting off when it ends.
class AllocationCount {
 public:
  AllocationCount() {
    t_allocations = 0;
    t_counting = true;
  }
  ~AllocationCount() { t_counting = false; }
  int Count() const { return t_allocations; }
};

// Its address also serves as the key under which the sink is added and removed.
int g_lines_seen = 0;
void CountingSink(void*, int, const char*, const char*) { ++g_lines_seen; }

// Emits two lines, one of each record type. The first has four conversions for six values, so the
// appending path is covered as well.
void EmitRecords() {
  Record(LEVEL_INFO, "net", __FILE__, __LINE__, "host %s port %d size %x ratio %f")
      .AddString("example")
      .AddInt(443)
      .AddUInt64(0xffffffffffULL)
      .AddDouble(0.25)
      .AddBool(true)
      .AddKeyValue(KeyValue<int>{"k", 1})
      .Emit();
  AnalyticRecord(LEVEL_INFO, "download", __FILE__, __LINE__, "|summary=%s%s")
      .AddString("done")
      .AddKeyValue(KeyValue<double>{"rate", 1.5})
      .Emit();
}

TEST(RecordAllocation, EmittingRecordsNeverTouchesTheHeap) {
  AddSink(&g_lines_seen, LEVEL_NOISE, nullptr, CountingSink);
  // The first record of a thread may set up the time zone and the core's
  // mutex; only the steady state is measured.
  EmitRecords();
  // Drops the lines of the warm-up call, so that the 100 rounds below give exactly 200.
  g_lines_seen = 0;
  // Taken out of the scope so that the expectations run after counting has stopped.
  int allocations = 0;
  {
    AllocationCount count;
    for (int i = 0; i < 100; ++i) EmitRecords();
    allocations = count.Count();
  }
  RemoveSink(&g_lines_seen, nullptr);
  EXPECT_EQ(g_lines_seen, 200);
  EXPECT_EQ(allocations, 0);
}

// Guards the test above, whose expected 0 would also come from a counter that does not work.
TEST(RecordAllocation, CounterSeesAnAllocation) {
  int allocations = 0;
  {
    AllocationCount count;
    // The volatile pointer keeps the compiler from removing the new and delete as a pair without
    // effect.
    static int* volatile kept;
    kept = new int(5);
    delete kept;
    allocations = count.Count();
  }
  EXPECT_EQ(allocations, 1);
}

}  // namespace
}  // namespace crv::log
