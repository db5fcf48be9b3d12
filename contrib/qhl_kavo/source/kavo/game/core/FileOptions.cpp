#include "kavo/FileOptions.h"

#include <cstdlib>
#include <map>
#include <string>

#include "base/log/crv/StaticMutex.h"

namespace kavo {
namespace {

crv::StaticMutex gOptionsMutex;

struct Registry {
  std::map<std::string, uint32_t> bits;
  uint32_t next = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every static user
  return *registry;
}

// Bit number n is mask bit n mod 64: 1..63 first, then 0 for the 64th name.
uint64_t MaskOf(uint32_t number) { return uint64_t{1} << (number % 64); }

}  // namespace

uint64_t FileOptionNames::GetMask(const char* name) {
  crv::StaticMutex::Guard guard(gOptionsMutex);
  Registry& r = TheRegistry();
  auto it = r.bits.find(name);
  if (it != r.bits.end()) return MaskOf(it->second);
  if (r.next > 64) std::abort();
  uint32_t number = r.next++;
  r.bits.emplace(name, number);
  return MaskOf(number);
}

bool FileOptionNames::IsSet(uint64_t options, const char* name) {
  crv::StaticMutex::Guard guard(gOptionsMutex);
  Registry& r = TheRegistry();
  auto it = r.bits.find(name);
  return it != r.bits.end() && (options & MaskOf(it->second));
}

// Registered in this order so the three always get bits 1, 2 and 3.
const uint64_t kRandomAccessOption = FileOptionNames::GetMask("random-access");
const uint64_t kShortReadOption = FileOptionNames::GetMask("short-read");
const uint64_t kResidentOnlyOption = FileOptionNames::GetMask("resident-only");

}  // namespace kavo
