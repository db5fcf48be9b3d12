/*
 * Reads processor facts from kernel text files and answers queries by name from them. The parser
 * takes plain text, so it can run without the machine's files. The machine's own description is
 * built once and shared by both query functions, while memory size, processor count and product
 * name are fetched at each call. A name that is not known gives an empty optional.
 */
#include "platform/sysinfo/MachineInfo.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace platform::sysinfo {
namespace {

// Also cuts the line end that closes a /sys value.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A file that cannot be opened gives an empty string, which the callers take as "not told".
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stops at the first character that is no digit and gives 0 when there is none, so an odd field
// does not throw.
uint32_t ToU32(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

}  // namespace

CpuDescription ParseCpuInfo(const std::string& text) {
  CpuDescription d;
  std::istringstream in(text);
  std::string line;
  bool firstDone = false;
  uint32_t displayFamily = 0, displayModel = 0;
  std::set<std::string> physicalIds, cores;
  std::string physicalId;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      // A blank line closes the first processor's block only once a vendor was read, so blank
      // lines at the start do no harm.
      firstDone = firstDone || !d.vendor.empty();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (key == "physical id") {
      physicalIds.insert(value);
      // Remembered for the "core id" line that follows in the same block. Core numbers repeat
      // between packages, so "0/0" and "1/0" must count as two cores, while threads of one core
      // fall together in the set.
      physicalId = value;
    }
    if (key == "core id") cores.insert(physicalId + "/" + value);
    // The ids above are gathered from each block; the fields below describe the first processor
    // alone.
    if (firstDone) continue;
    if (key == "vendor_id")
      d.vendor = value;
    else if (key == "model name")
      d.brand = value;
    else if (key == "cpu family")
      displayFamily = ToU32(value);
    else if (key == "model")
      displayModel = ToU32(value);
    else if (key == "stepping")
      d.stepping = ToU32(value);
    else if (key == "cpu MHz")
      d.frequencyHz = static_cast<uint64_t>(std::strtod(value.c_str(), nullptr) * 1e6);
    else if (key == "flags") {
      std::istringstream flags(value);
      std::string f;
      while (flags >> f) {
        // Whole words are compared, so "sse2" does not also set sse. The |= keeps a flag once
        // found.
        d.mmx |= f == "mmx";
        d.sse |= f == "sse";
        d.sse2 |= f == "sse2";
        // The kernel lists SSE3 under the name "pni".
        d.sse3 |= f == "pni";
        d.sse4 |= f == "sse4_1";
      }
    }
  }
  // The kernel shows family and model with their extended parts folded in.
  d.family = displayFamily >= 15 ? 15 : displayFamily;
  // Family 25 splits into 15 and 10, family 6 into 6 and 0.
  d.extendedFamily = displayFamily >= 15 ? displayFamily - 15 : 0;
  // The low four bits are the model and the rest the extended model: 85 is 0x55 and gives 5 and 5.
  d.model = displayModel & 0xf;
  d.extendedModel = displayModel >> 4;
  // From the lowest bit: stepping, model and family with four bits each, then from bit 16 the
  // extended model and from bit 20 the extended family. Stepping 4, model 5, family 6 and extended
  // model 5 give 0x50654.
  d.signature = (d.stepping & 0xf) | (d.model << 4) | ((d.family & 0xf) << 8) | ((d.extendedModel & 0xf) << 16) |
                ((d.extendedFamily & 0xff) << 20);
  d.packages = static_cast<uint32_t>(physicalIds.size());
  d.physicalCores = static_cast<uint32_t>(cores.size());
  return d;
}

const CpuDescription& Cpu() {
  // The static is initialised on the first call, and the language makes concurrent first calls
  // wait for it.
  static const CpuDescription cpu = [] {
    CpuDescription d = ParseCpuInfo(ReadText("/proc/cpuinfo"));
    std::string khz = Trim(ReadText("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    // The file counts in kHz, so 3600000 becomes 3600000000 Hz. It replaces the "cpu MHz" figure,
    // which stays when the file is absent.
    if (!khz.empty()) d.frequencyHz = std::strtoull(khz.c_str(), nullptr, 10) * 1000;
    return d;
  }();
  return cpu;
}

std::optional<int64_t> QueryNumber(const std::string& name) {
  const CpuDescription& c = Cpu();
  if (name == "hw.ncpu") return sysconf(_SC_NPROCESSORS_ONLN);
  // A count of 0 means that no id was listed, so it is given as unknown.
  if (name == "hw.packages") return c.packages ? std::optional<int64_t>(c.packages) : std::nullopt;
  if (name == "hw.memsize") return static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  if (name == "hw.cpufrequency") return c.frequencyHz ? std::optional<int64_t>(c.frequencyHz) : std::nullopt;
  if (name == "machdep.cpu.model") return c.model;
  if (name == "machdep.cpu.extmodel") return c.extendedModel;
  if (name == "machdep.cpu.family") return c.family;
  if (name == "machdep.cpu.extfamily") return c.extendedFamily;
  if (name == "machdep.cpu.stepping") return c.stepping;
  if (name == "machdep.cpu.signature") return c.signature;
  // The flags convert to 1 or 0; a missing feature is an answer, not an empty result.
  if (name == "hw.optional.mmx") return c.mmx;
  if (name == "hw.optional.sse") return c.sse;
  if (name == "hw.optional.sse2") return c.sse2;
  if (name == "hw.optional.sse3") return c.sse3;
  if (name == "hw.optional.sse4") return c.sse4;
  // AltiVec belongs to PowerPC processors; the name is known, so the answer is 0 and not empty.
  if (name == "hw.optional.altivec") return 0;
  return std::nullopt;
}

std::optional<std::string> QueryText(const std::string& name) {
  const CpuDescription& c = Cpu();
  if (name == "machdep.cpu.vendor") return c.vendor.empty() ? std::nullopt : std::optional<std::string>(c.vendor);
  if (name == "machdep.cpu.brand_string") return c.brand.empty() ? std::nullopt : std::optional<std::string>(c.brand);
  if (name == "hw.model") {
    std::string product = Trim(ReadText("/sys/class/dmi/id/product_name"));
    return product.empty() ? std::nullopt : std::optional<std::string>(product);
  }
  return std::nullopt;
}

}  // namespace platform::sysinfo
