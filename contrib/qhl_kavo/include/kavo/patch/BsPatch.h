#pragma once

#include <cstdint>

#include "kavo/QueryHandler.h"
#include "kavo/patch/PatchQuery.h"
#include "kavo/patch/PatchWriteBuffer.h"

namespace kavo {

// What the caller knows about the two files, so that a patch cannot read
// outside the base or write a target larger than the one expected.
struct BsPatchLimits {
  uint64_t baseSize = 0;
  uint64_t maxTargetSize = ~uint64_t{0};
};

// Applies one ZBSDIFF1 patch with bounded memory: the patch is inflated in
// blocks of `blockSize`, the base is read through a window of `memoryLimit`
// bytes plus a small page cache, and the target is written in blocks.
// E_SUCCESS with the other fields 0, a failed read's whole result, or the
// error with the other fields 0.
QueryResult BsPatch(PatchQuery& base, PatchQuery& patch, PatchWriteBuffer& output, uint64_t blockSize,
                    uint64_t memoryLimit, const BsPatchLimits& limits);

}  // namespace kavo
