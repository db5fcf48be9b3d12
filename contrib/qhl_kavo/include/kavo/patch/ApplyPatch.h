#pragma once

#include <cstdint>
#include <string>

#include "kavo/Error.h"
#include "kavo/IKeyService.h"
#include "kavo/Key.h"
#include "kavo/QueryHandler.h"

namespace kavo {

class QueryContext;

// One patch to apply between two encoded objects of a store: the encoded base
// is decoded, patched and encoded again as the target under its E-key.
struct PatchApplication {
  IQueryHandler* storageHandler = nullptr;  // holds the encoded base, receives the encoded target
  IQueryHandler* patchHandler = nullptr;    // holds the patch by its patch key
  Key targetCKey;
  uint64_t targetSize = 0;
  Key targetEKey;
  uint64_t targetESize = 0;
  std::string targetSpec;  // encoding spec of the target
  Key baseEKey;
  uint64_t baseSize = 0;
  Key patchKey;
  uint64_t patchSize = 0;                // as the patch's record names it; 0 = not known
  IKeyService* keyService = nullptr;     // for both encoded files
  QueryContext* queryContext = nullptr;  // for both encoded files
  uint32_t memoryLimit = 0;              // the base window is at most this, and at most the base
};

// Builds the target from the base and the patch in 128 KiB blocks. On failure
// the patch is made non-resident so that it is fetched again, and whatever
// reached the target's E-key is deleted.
Error ApplyPatch(const PatchApplication& application);

}  // namespace kavo
