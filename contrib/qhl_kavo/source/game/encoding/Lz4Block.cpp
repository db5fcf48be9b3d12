#include "game/encoding/Lz4Block.h"

#include <cstring>

namespace kavo::encoding {

namespace {
constexpr size_t kMinMatch = 4;
constexpr size_t kSlack = 32;  // room a chunked copy may run past its end

inline void Copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
inline void Copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }
}  // namespace

int Lz4DecodeBlock(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t expected, size_t dstCapacity,
                   const uint8_t* dict, size_t dictLength, size_t* consumed) {
  size_t ip = 0, op = 0;
  *consumed = 0;
  if (dstCapacity < expected) return -1;
  for (;;) {
    if (ip >= srcLength) return -2;
    unsigned token = src[ip++];
    size_t lit = token >> 4;
    size_t mlen = token & 15;

    // Short sequences with room on both sides: fixed-size copies, no loops.
    // The literal run is not the last one unless it completes the block,
    // which the checks after it still see.
    if (lit < 15 && mlen < 15 && srcLength - ip >= lit + 2 + kSlack && dstCapacity - op >= lit + 18 + kSlack &&
        lit < expected - op) {
      Copy16(dst + op, src + ip);
      ip += lit;
      op += lit;
      size_t offset = size_t(src[ip]) | size_t(src[ip + 1]) << 8;
      size_t len = mlen + kMinMatch;
      if (offset >= 8 && offset <= op && len <= expected - op) {
        ip += 2;
        uint8_t* d = dst + op;
        const uint8_t* s = d - offset;
        Copy8(d, s);
        Copy8(d + 8, s + 8);
        Copy8(d + 16, s + 16);
        op += len;
        continue;
      }
      // Fall back to the general path for this sequence's match.
    } else {
      if (lit == 15) {
        unsigned b;
        do {
          if (ip >= srcLength) return -3;
          b = src[ip++];
          lit += b;
          if (lit > expected) return -4;
        } while (b == 255);
      }
      if (lit > srcLength - ip || lit > expected - op) return -5;
      if (srcLength - ip >= lit + kSlack && dstCapacity - op >= lit + kSlack) {
        for (size_t k = 0; k < lit; k += 16) Copy16(dst + op + k, src + ip + k);
      } else {
        std::memcpy(dst + op, src + ip, lit);
      }
      ip += lit;
      op += lit;
      if (op == expected || ip == srcLength) {
        // The run that completes the block, or that uses up the input, is
        // its last sequence; a short result is the caller's to judge.
        *consumed = ip;
        return int(op);
      }
    }

    if (srcLength - ip < 2) return -6;
    size_t offset = size_t(src[ip]) | size_t(src[ip + 1]) << 8;
    ip += 2;
    if (offset == 0 || offset > op + dictLength) return -7;
    size_t len = mlen;
    if (len == 15) {
      unsigned b;
      do {
        if (ip >= srcLength) return -8;
        b = src[ip++];
        len += b;
        if (len > expected) return -9;
      } while (b == 255);
    }
    len += kMinMatch;
    if (len > expected - op) return -10;

    if (offset > op) {
      // The match starts in the history before this block.
      size_t back = offset - op;
      const uint8_t* from = dict + (dictLength - back);
      size_t n = back < len ? back : len;
      std::memmove(dst + op, from, n);
      op += n;
      len -= n;
      for (size_t k = 0; k < len; ++k, ++op) dst[op] = dst[k];
      continue;
    }
    uint8_t* d = dst + op;
    const uint8_t* s = d - offset;
    if (offset >= 16 && dstCapacity - op >= len + 16) {
      for (size_t k = 0; k < len; k += 16) Copy16(d + k, s + k);
    } else if (offset >= 8 && dstCapacity - op >= len + 8) {
      // Eight bytes at a time is safe for overlapping matches once the
      // distance is at least eight.
      for (size_t k = 0; k < len; k += 8) Copy8(d + k, s + k);
    } else {
      for (size_t k = 0; k < len; ++k) d[k] = s[k];
    }
    op += len;
  }
}

}  // namespace kavo::encoding
