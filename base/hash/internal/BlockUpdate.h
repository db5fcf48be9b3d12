#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Corvanta::Hash::internal {

// The 64-byte block buffering shared by the MD5 and SHA-1 contexts: counts the
// bits, tops up a partly filled block, hands whole blocks to the transform
// straight from the input, and keeps the tail. Context has count[2] (bits, low
// word first), state and buffer[64]; transform(state, blocks, count).
template <typename Context, typename Transform>
inline void BlockUpdate(Context* context, const void* data, size_t length, Transform transform) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t used = (context->count[0] >> 3) & 63;
  uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + (uint64_t(length) << 3);
  context->count[0] = uint32_t(bits);
  context->count[1] = uint32_t(bits >> 32);

  if (used) {
    size_t take = 64 - used;
    if (length < take) {
      std::memcpy(context->buffer + used, p, length);
      return;
    }
    std::memcpy(context->buffer + used, p, take);
    transform(context->state, context->buffer, 1);
    p += take;
    length -= take;
  }
  transform(context->state, p, length / 64);
  p += length & ~size_t{63};
  std::memcpy(context->buffer, p, length & 63);
}

}  // namespace Corvanta::Hash::internal
