/*
 * Asks the platform for the physical cores, then for hw.ncpu, and keeps the answer in one atomic
 * where 0 means not yet known.
 */
#include "base/thread/ProcessorCount.h"

#include <atomic>

#include "platform/sysinfo/MachineInfo.h"

namespace Corvanta::System {
namespace {

uint32_t PhysicalProcessors() { return platform::sysinfo::Cpu().physicalCores; }

uint32_t LogicalProcessors() {
  // A missing or negative value becomes 0, the same as unknown.
  const int64_t count = platform::sysinfo::QueryNumber("hw.ncpu").value_or(0);
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}

std::atomic<uint32_t> g_cached{0};

}  // namespace

namespace internal {

uint32_t ReadProcessorCount(uint32_t (*physical)(), uint32_t (*logical)()) {
  const uint32_t count = physical();
  return count != 0 ? count : logical();
}

}  // namespace internal

uint32_t GetProcessorCount() {
  uint32_t count = g_cached.load(std::memory_order_relaxed);
  if (count == 0) {
    count = internal::ReadProcessorCount(PhysicalProcessors, LogicalProcessors);
    // An answer of 0 is not stored, so the next call asks again. Threads racing here at worst
    // repeat the query, and no other data depends on the value, so relaxed order is enough.
    if (count != 0) {
      g_cached.store(count, std::memory_order_relaxed);
    }
  }
  return count;
}

}  // namespace Corvanta::System
