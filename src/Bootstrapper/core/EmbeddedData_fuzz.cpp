#include <cstddef>
#include <cstdint>
#include <string>

#include "src/Bootstrapper/core/StartupDecisions.h"

// The embedded data is read from the bundle; whatever it holds, it is either
// kept whole or dropped, and expired data yields nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
  const std::string text(reinterpret_cast<const char*>(data) + 8, size - 8);
  const Bootstrapper::EmbeddedData d = Bootstrapper::EmbeddedData::Read(text, now);
  if (!d.Kept().empty() && d.Kept() != text) __builtin_trap();
  if (d.Expired() && (!d.Kept().empty() || !d.Member("session").empty() || !d.Member("client_id").empty()))
    __builtin_trap();
  if (d.Kept().empty() && !d.Member("session").empty()) __builtin_trap();
  return 0;
}
