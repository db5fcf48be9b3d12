#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo::encoding {

// Decodes one raw block of the LZ4 block format whose decoded size is known.
// `src` may hold more than the block: decoding stops at the block's final
// literal run, the one that completes `expected` bytes, and `*consumed` tells
// where the block ended. Matches may reach back into `dict` (the history just
// before `dst`). Every read and write is bounded by srcLength, dstCapacity
// (at least `expected`) and the history; returns the decoded length, or a
// negative value for malformed input. Bytes of dst past the decoded length,
// up to dstCapacity, may be overwritten.
int Lz4DecodeBlock(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t expected, size_t dstCapacity,
                   const uint8_t* dict, size_t dictLength, size_t* consumed);

}  // namespace kavo::encoding
