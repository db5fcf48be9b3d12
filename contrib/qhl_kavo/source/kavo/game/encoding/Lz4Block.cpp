#include "kavo/game/encoding/Lz4Block.h"

#include <cstring>

namespace kavo::encoding {

namespace {
constexpr size_t kMinMatch = 4;
constexpr size_t kSlack = 32;  // room a chunked copy may run past its end
// A sequence starting this far from both ends can copy its short literals and match in fixed-size chunks
// without checking either end: 16 literal bytes, 2 offset bytes, then 24 match bytes.
constexpr size_t kFastMargin = 64;

inline void Copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
inline void Copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }

// Copies a match of `len` bytes from `offset` bytes back, with room for 16 bytes past its end. Distances
// under 16 overlap the bytes being written, so the pattern of `offset` bytes is first laid out into a
// 16-byte chunk and then stored at steps that are whole multiples of the distance.
inline void CopyMatchWide(uint8_t* d, size_t offset, size_t len) {
  const uint8_t* s = d - offset;
  if (offset >= 16) {
    for (size_t k = 0; k < len; k += 16) Copy16(d + k, s + k);
    return;
  }
  // Repeats the first `offset` bytes without a division per byte.
  uint8_t pattern[16];
  for (size_t k = 0; k < offset; ++k) pattern[k] = s[k];
  for (size_t k = offset; k < 16; ++k) pattern[k] = pattern[k - offset];
  const size_t step = 16 - 16 % offset;
  for (size_t k = 0; k < len; k += step) Copy16(d + k, pattern);
}

// Adds the length bytes that follow a nibble of 15. 0 on success, 1 when the input ends first, 2 when
// the length grows past `limit`.
inline int ReadLength(const uint8_t*& ip, const uint8_t* iend, size_t* length, size_t limit) {
  unsigned b;
  do {
    if (ip >= iend) return 1;
    b = *ip++;
    *length += b;
    if (*length > limit) return 2;
  } while (b == 255);
  return 0;
}
}  // namespace

int Lz4DecodeBlock(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t expected, size_t dstCapacity,
                   const uint8_t* dict, size_t dictLength, size_t* consumed) {
  *consumed = 0;
  if (dstCapacity < expected) return -1;
  const uint8_t* ip = src;
  const uint8_t* const iend = src + srcLength;
  uint8_t* op = dst;
  uint8_t* const oend = dst + expected;
  uint8_t* const cend = dst + dstCapacity;  // writes may run up to here
  // Limits of the fixed-size path, which a block too small for it never takes.
  const bool roomy = srcLength >= kFastMargin && expected >= kFastMargin && dstCapacity - expected >= kSlack;
  const uint8_t* const ipFast = roomy ? iend - kFastMargin : src;
  const uint8_t* const opFast = roomy ? oend - kFastMargin : dst;
  // History that ends where the block starts is one stretch of memory with it:
  // matches into it are copied like matches within the block.
  const size_t joined = dict && dict + dictLength == dst ? dictLength : 0;
  for (;;) {
    if (ip >= iend) return -2;
    const unsigned token = *ip++;
    size_t lit = token >> 4;

    if (roomy && lit != 15 && ip <= ipFast && op <= opFast) {
      // A short run this far from both ends is neither the last one nor short of input for its offset.
      Copy16(op, ip);
      ip += lit;
      op += lit;
    } else {
      if (lit == 15) {
        if (int e = ReadLength(ip, iend, &lit, expected)) return e == 1 ? -3 : -4;
      }
      if (lit > size_t(iend - ip) || lit > size_t(oend - op)) return -5;
      if (size_t(iend - ip) >= lit + kSlack && size_t(cend - op) >= lit + kSlack) {
        for (size_t k = 0; k < lit; k += 16) Copy16(op + k, ip + k);
      } else {
        std::memcpy(op, ip, lit);
      }
      ip += lit;
      op += lit;
      if (op == oend || ip == iend) {
        // The run that completes the block, or that uses up the input, is
        // its last sequence; a short result is the caller's to judge.
        *consumed = size_t(ip - src);
        return int(op - dst);
      }
    }

    if (iend - ip < 2) return -6;
    const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
    ip += 2;
    size_t len = token & 15;
    const size_t produced = size_t(op - dst);
    if (roomy && len != 15 && offset != 0 && offset <= produced + joined && op <= opFast) {
      uint8_t* d = op;
      const uint8_t* s = d - offset;
      if (offset >= 8) {
        Copy8(d, s);
        Copy8(d + 8, s + 8);
        Copy8(d + 16, s + 16);
      } else {
        CopyMatchWide(d, offset, len + kMinMatch);
      }
      op += len + kMinMatch;
      continue;
    }
    if (offset == 0 || offset > produced + dictLength) return -7;
    if (len == 15) {
      if (int e = ReadLength(ip, iend, &len, expected)) return e == 1 ? -8 : -9;
    }
    len += kMinMatch;
    if (len > size_t(oend - op)) return -10;

    if (offset > produced + joined) {
      // The match starts in the history before this block; what is left of it once the history is used
      // up continues from the block's own start, an ordinary match at the same distance.
      const size_t back = offset - produced;
      const size_t n = back < len ? back : len;
      std::memmove(op, dict + (dictLength - back), n);
      op += n;
      len -= n;
      if (!len) continue;
    }
    if (size_t(cend - op) >= len + 16) {
      CopyMatchWide(op, offset, len);
    } else {
      const uint8_t* s = op - offset;
      for (size_t k = 0; k < len; ++k) op[k] = s[k];
    }
    op += len;
  }
}

}  // namespace kavo::encoding
