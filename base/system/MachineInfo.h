#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::System {

// Each field holds two 32-bit values, the first in the low half.
struct CpuInfo {
  uint64_t model = 0;     // model, extended model
  uint64_t family = 0;    // family, extended family
  uint64_t stepping = 0;  // stepping, signature
  uint64_t kind = 0;      // 1, feature bits
  uint64_t cores = 0;     // physical cores, logical processors
  uint64_t packages = 0;
};

// Feature bits of GetCpuFeatures.
enum : uint32_t {
  kCpuMmx = 0x2,
  kCpuSse = 0x4,
  kCpuSse2 = 0x10,
  kCpuAltivec = 0x20,
  kCpuSse3 = 0x80,
  kCpuSse4 = 0x100,
};

uint32_t GetLogicalProcessorCount();
uint32_t GetPackageCount();
uint32_t GetCpuFeatures();
bool GetCpuInfo(CpuInfo* info);
void GetCpuVendor(char* buffer, size_t size);
void GetCpuBrand(char* buffer, size_t size);
void GetMachineModel(char* buffer, size_t size);
// Copies at most size bytes, like a bounded copy that does not force a terminator.
void GetMachineVendor(char* buffer, size_t size);
uint64_t GetCpuFrequency();
uint64_t GetMemorySize();

}  // namespace Corvanta::System
