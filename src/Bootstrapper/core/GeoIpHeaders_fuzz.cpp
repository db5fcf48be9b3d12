#include <cstddef>
#include <cstdint>
#include <string>

#include "src/Bootstrapper/core/GeoIp.h"

// Reply headers come from the network; whatever they hold, only letter codes
// of two or three characters may come out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qha::geoip::Reply reply;
  const size_t taken = qha::geoip::ParseHeaders(reinterpret_cast<const char*>(data), size, reply);
  if (taken != 0 && taken != size) __builtin_trap();
  for (const std::string* code : {&reply.region, &reply.country}) {
    if (code->empty()) continue;
    if (code->size() < 2 || code->size() > 3) __builtin_trap();
    for (char c : *code) {
      if (c < 'A' || c > 'Z') __builtin_trap();
    }
  }
  return 0;
}
