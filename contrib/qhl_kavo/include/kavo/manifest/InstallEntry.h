#pragma once

#include <cstdint>
#include <string>

#include "kavo/Key.h"
#include "kavo/tags/Tags.h"

namespace kavo {

// One file of an install manifest. The index is the entry's bit position in
// every tag bit set.
struct InstallEntry {
  uint32_t index = kNoTagIndex;
  Key contentKey;
  uint64_t contentSize = 0;
  Key encodedKey;
  uint64_t encodedSize = 0;
  std::string installPath;
};

}  // namespace kavo
