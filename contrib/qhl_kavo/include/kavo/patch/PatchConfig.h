#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavo/Key.h"

namespace kavo {

struct PatchConfigRecord {
  Key baseEKey;
  uint64_t baseSize = 0;
  Key patchKey;
  uint64_t patchSize = 0;
};

struct PatchConfigEntry {
  char name[16] = {};  // first word, cut to 15 characters
  Key targetCKey;
  uint64_t targetCSize = 0;
  Key targetEKey;
  uint64_t targetESize = 0;
  std::string spec;  // the target's encoding spec, whole
  std::unique_ptr<PatchConfigRecord[]> records;
  uint32_t recordCount = 0;
};

// The "patch" and "patch-entry" lines of a build's patch configuration.
struct PatchConfig {
  Key patchKey;  // empty when the text names no manifest
  std::unique_ptr<PatchConfigEntry[]> entries;
  uint32_t entryCount = 0;

  // False after one error line naming `configKey`; the record may then hold a
  // partial result and is to be discarded.
  static bool Parse(PatchConfig& out, const char* text, size_t length, const Key& configKey);
};

}  // namespace kavo
