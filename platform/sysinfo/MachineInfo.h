#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::sysinfo {

// What the machine-information queries need of the processor and the machine,
// read from /proc/cpuinfo, sysconf and /sys.
struct CpuDescription {
  std::string vendor;  // "vendor_id"
  std::string brand;   // "model name"
  // The processor signature split as the identification instruction gives it.
  uint32_t family = 0, extendedFamily = 0, model = 0, extendedModel = 0, stepping = 0;
  uint32_t signature = 0;
  bool mmx = false, sse = false, sse2 = false, sse3 = false, sse4 = false;
  uint32_t packages = 0;       // distinct "physical id" values; 0 when none is listed
  uint32_t physicalCores = 0;  // distinct ("physical id", "core id") pairs; 0 when none is listed
  uint64_t frequencyHz = 0;
};

// Parses the text of /proc/cpuinfo (the first processor's entries).
CpuDescription ParseCpuInfo(const std::string& text);

// The machine's own description.
const CpuDescription& Cpu();

// The named machine values the base library asks for ("hw.ncpu", "hw.packages",
// "hw.memsize", "hw.cpufrequency", "hw.model", "machdep.cpu.*", "hw.optional.*"),
// or nothing when the machine does not tell.
std::optional<int64_t> QueryNumber(const std::string& name);
std::optional<std::string> QueryText(const std::string& name);

}  // namespace platform::sysinfo
