/*
 * Answers questions about the machine by looking up names in the platform's sysinfo layer, with a
 * default where a name has no number. Processor counts, features and the CpuInfo record are kept
 * in function statics, so later changes go unseen; texts, clock frequency and memory size are
 * looked up at each call.
 */
#include "base/system/MachineInfo.h"

#include "platform/sysinfo/MachineInfo.h"

#include <atomic>
#include <cstring>
#include <string>

namespace Corvanta::System {
namespace {

using platform::sysinfo::QueryNumber;
using platform::sysinfo::QueryText;

constexpr const char kMachineVendor[] = "Apple Computer, Inc.";

// Packs two numbers into one, low in the lower 32 bits. The casts through uint32_t keep a negative
// low from spilling ones into the upper half: Pair(-1, 0) is 0xFFFFFFFF.
uint64_t Pair(int64_t low, int64_t high) {
  return static_cast<uint32_t>(low) | (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32);
}

void CopyText(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Zeroing first leaves an empty string when the name has no text, and a terminator after a text
  // that is cut.
  std::memset(buffer, 0, size);
  auto v = QueryText(name);
  if (v) std::strncpy(buffer, v->c_str(), size - 1);
}

}  // namespace

uint32_t GetLogicalProcessorCount() {
  static std::atomic<uint32_t> cached{0};
  uint32_t n = cached.load();
  // Zero means not yet known, so a failed query is tried again at the next call.
  if (n == 0) {
    n = static_cast<uint32_t>(QueryNumber("hw.ncpu").value_or(0));
    cached = n;
  }
  return n;
}

uint32_t GetPackageCount() {
  static const uint32_t packages = static_cast<uint32_t>(QueryNumber("hw.packages").value_or(1));
  return packages;
}

uint32_t GetCpuFeatures() {
  static const uint32_t features = [] {
    uint32_t f = 0;
    const std::pair<const char*, uint32_t> bits[] = {
        {"hw.optional.mmx", kCpuMmx},         {"hw.optional.sse", kCpuSse},   {"hw.optional.sse2", kCpuSse2},
        {"hw.optional.altivec", kCpuAltivec}, {"hw.optional.sse3", kCpuSse3}, {"hw.optional.sse4", kCpuSse4},
    };
    for (const auto& [name, bit] : bits) {
      if (QueryNumber(name).value_or(0) != 0) f |= bit;
    }
    return f;
  }();
  return features;
}

bool GetCpuInfo(CpuInfo* info) {
  static const CpuInfo cached = [] {
    CpuInfo c;
    auto n = [](const char* name) { return QueryNumber(name).value_or(0); };
    c.model = Pair(n("machdep.cpu.model"), n("machdep.cpu.extmodel"));
    c.family = Pair(n("machdep.cpu.family"), n("machdep.cpu.extfamily"));
    c.stepping = Pair(n("machdep.cpu.stepping"), n("machdep.cpu.signature"));
    c.kind = Pair(1, GetCpuFeatures());
    uint32_t physical = platform::sysinfo::Cpu().physicalCores;
    // Physical cores go low and logical ones high: 4 and 8 give 0x800000004. When the physical
    // count is 0, the logical one stands in.
    c.cores = Pair(physical ? physical : GetLogicalProcessorCount(), n("hw.ncpu"));
    c.packages = GetPackageCount();
    return c;
  }();
  if (info) *info = cached;
  return true;
}

void GetCpuVendor(char* buffer, size_t size) { CopyText("machdep.cpu.vendor", buffer, size); }
void GetCpuBrand(char* buffer, size_t size) { CopyText("machdep.cpu.brand_string", buffer, size); }
void GetMachineModel(char* buffer, size_t size) { CopyText("hw.model", buffer, size); }

void GetMachineVendor(char* buffer, size_t size) {
  if (buffer) std::strncpy(buffer, kMachineVendor, size);
}

uint64_t GetCpuFrequency() { return static_cast<uint64_t>(QueryNumber("hw.cpufrequency").value_or(0)); }
uint64_t GetMemorySize() { return static_cast<uint64_t>(QueryNumber("hw.memsize").value_or(0)); }

}  // namespace Corvanta::System
