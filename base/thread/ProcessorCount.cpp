#include "base/thread/ProcessorCount.h"

#include <unistd.h>

#include <atomic>

namespace Corvanta::System {
namespace {

uint32_t Sysconf(int name) {
    const long value = sysconf(name);
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

// The processors available to run on, and all the machine has.
uint32_t PhysicalProcessors() {
    return Sysconf(_SC_NPROCESSORS_ONLN);
}
uint32_t LogicalProcessors() {
    return Sysconf(_SC_NPROCESSORS_CONF);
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
        if (count != 0) {
            g_cached.store(count, std::memory_order_relaxed);
        }
    }
    return count;
}

}  // namespace Corvanta::System
