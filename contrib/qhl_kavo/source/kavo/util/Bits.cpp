/*
 * Reads, writes, searches, counts and moves runs of bits in byte buffers, with bit 0 as the top
 * bit of byte 0 and ranges half-open, [from, to). Long runs go by whole bytes or 64-bit pieces,
 * and masks or single bits handle the ragged edges. CopyBits and MoveBits build on ReadBits and
 * WriteBits when the two positions are aligned differently. Nothing here knows a buffer's size, so
 * callers must keep positions inside it.
 */
#include "kavo/Bits.h"

#include <cstring>

namespace kavo {
namespace {

using u128 = unsigned __int128;

// For n = 10 the caller picks byte 1 and the mask is 0x20.
inline uint8_t Mask(uint64_t n) { return static_cast<uint8_t>(0x80u >> (n & 7)); }

// Bits [from, to) of one byte, with from < to <= 8, as a mask.
inline uint8_t RangeMask(uint32_t from, uint32_t to) { return static_cast<uint8_t>((0xffu >> from) & ~(0xffu >> to)); }

}  // namespace

void SetBit(uint8_t* buffer, uint64_t n, bool value) {
  if (value)
    buffer[n >> 3] |= Mask(n);
  else
    buffer[n >> 3] &= static_cast<uint8_t>(~Mask(n));
}

bool TestBit(const uint8_t* buffer, uint64_t n) { return buffer[n >> 3] & Mask(n); }

// Masks the two edge bytes and fills those between with memset: for [3, 13) the first byte's mask
// is 0x1f and the last one's 0xf8.
void FillBitRange(uint8_t* buffer, uint64_t from, uint64_t to, bool value) {
  if (from >= to) return;
  // The last byte comes from to - 1, because a range ending at bit 16 must not touch byte 2.
  uint64_t firstByte = from >> 3, lastByte = (to - 1) >> 3;
  auto apply = [&](uint64_t byte, uint8_t mask) {
    if (value)
      buffer[byte] |= mask;
    else
      buffer[byte] &= static_cast<uint8_t>(~mask);
  };
  if (firstByte == lastByte) {
    apply(firstByte, RangeMask(from & 7, static_cast<uint32_t>(((to - 1) & 7) + 1)));
    return;
  }
  apply(firstByte, RangeMask(from & 7, 8));
  if (lastByte > firstByte + 1) std::memset(buffer + firstByte + 1, value ? 0xff : 0, lastByte - firstByte - 1);
  apply(lastByte, RangeMask(0, static_cast<uint32_t>(((to - 1) & 7) + 1)));
}

// Returns to when no bit matches, and for an empty range.
uint64_t FindBit(const uint8_t* buffer, uint64_t from, uint64_t to, bool value) {
  uint64_t n = from;
  while (n < to && (n & 7)) {
    if (TestBit(buffer, n) == value) return n;
    ++n;
  }
  if (n < to) {
    // Whole bytes that hold no matching bit are skipped at once.
    uint64_t wholeBytes = (to - n) >> 3;
    // Null means that no whole byte holds a match, so fewer than 8 bits are left to test. After a
    // hit, the last loop finds the exact bit within that byte.
    const uint8_t* hit = FindByteNotEqual(buffer + (n >> 3), value ? 0x00 : 0xff, wholeBytes);
    n = hit ? static_cast<uint64_t>(hit - buffer) << 3 : n + (wholeBytes << 3);
  }
  while (n < to) {
    if (TestBit(buffer, n) == value) return n;
    ++n;
  }
  return to;
}

// An empty range passes for either value.
bool TestBitRange(const uint8_t* buffer, uint64_t from, uint64_t to, bool value) {
  return FindBit(buffer, from, to, !value) == to;
}

// Sums bits in pairs, then nibbles, then bytes; the multiplication adds all eight byte sums into
// the top byte. For 0xf0 in each byte the steps give 0xa0, 0x40 and 0x04 per byte, and 8 * 4 = 32.
uint32_t PopCount64(uint64_t value) {
  value = value - ((value >> 1) & 0x5555555555555555ull);
  value = (value & 0x3333333333333333ull) + ((value >> 2) & 0x3333333333333333ull);
  value = (value + (value >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<uint32_t>((value * 0x0101010101010101ull) >> 56);
}

// Zero is handled apart because __builtin_clzll(0) is undefined.
uint32_t BitLength64(uint64_t value) { return value ? 64 - static_cast<uint32_t>(__builtin_clzll(value)) : 0; }

uint64_t CountBits(const uint8_t* buffer, uint64_t from, uint64_t to) {
  uint64_t count = 0;
  uint64_t n = from;
  while (n < to && (n & 7)) count += TestBit(buffer, n++);
  // The difference is unsigned and would wrap if from lay past to, hence the second test.
  while (to - n >= 64 && n < to) {
    uint64_t word;
    std::memcpy(&word, buffer + (n >> 3), 8);
    count += PopCount64(word);
    n += 64;
  }
  while (to - n >= 8 && n < to) {
    count += PopCount64(buffer[n >> 3]);
    n += 8;
  }
  while (n < to) count += TestBit(buffer, n++);
  return count;
}

// Takes n up to 64. With a shift of 7 that spans 9 bytes, which is why the accumulator has 128
// bits. Reading 12 bits at position 4 of ab cd ef loads 0xabcd, shifts by 0 and masks to 0xbcd.
uint64_t ReadBits(const uint8_t* buffer, uint64_t pos, uint32_t n) {
  if (n == 0) return 0;
  uint32_t shift = static_cast<uint32_t>(pos & 7);
  uint32_t bytes = (shift + n + 7) / 8;
  const uint8_t* p = buffer + (pos >> 3);
  u128 acc = 0;
  for (uint32_t i = 0; i < bytes; ++i) acc = acc << 8 | p[i];
  acc >>= bytes * 8 - shift - n;
  return static_cast<uint64_t>(n == 64 ? acc : acc & ((u128{1} << n) - 1));
}

uint64_t ReadBits64(const uint8_t* buffer, uint64_t pos) { return ReadBits(buffer, pos, 64); }

// Reads the touched bytes, replaces the field and stores them back, so neighbouring bits survive;
// bits of value above the lowest n are dropped. Writing 0xa into 4 bits at position 20 turns a
// third byte of 0x56 into 0x5a.
void WriteBits(uint8_t* buffer, uint64_t pos, uint32_t n, uint64_t value) {
  if (n == 0) return;
  uint32_t shift = static_cast<uint32_t>(pos & 7);
  uint32_t bytes = (shift + n + 7) / 8;
  uint8_t* p = buffer + (pos >> 3);
  u128 acc = 0;
  for (uint32_t i = 0; i < bytes; ++i) acc = acc << 8 | p[i];
  uint32_t low = bytes * 8 - shift - n;
  u128 field = ((n == 64 ? ~u128{0} >> 64 : (u128{1} << n) - 1)) << low;
  acc = (acc & ~field) | ((u128{value} << low) & field);
  for (uint32_t i = bytes; i-- > 0;) {
    p[i] = static_cast<uint8_t>(acc);
    acc >>= 8;
  }
}

void WriteBits64(uint8_t* buffer, uint64_t pos, uint64_t value) { WriteBits(buffer, pos, 64, value); }

void CopyBits(const uint8_t* source, uint8_t* target, uint64_t from, uint64_t to, uint64_t targetPos) {
  if (from >= to) return;
  // Having at least 8 bits ensures that the alignment loop, at most 7 steps, cannot run past to.
  if ((from & 7) == (targetPos & 7) && to - from > 7) {
    // Same alignment: partial edges bit by bit, the middle with memcpy.
    while (from & 7) {
      SetBit(target, targetPos++, TestBit(source, from++));
    }
    uint64_t bytes = (to - from) >> 3;
    // MoveBits passes one buffer as both source and target, so the regions may overlap and memcpy
    // would not do.
    std::memmove(target + (targetPos >> 3), source + (from >> 3), bytes);
    from += bytes << 3;
    targetPos += bytes << 3;
    if (from < to)
      WriteBits(target, targetPos, static_cast<uint32_t>(to - from),
                ReadBits(source, from, static_cast<uint32_t>(to - from)));
    return;
  }
  while (from < to) {
    uint32_t n = to - from >= 64 ? 64 : static_cast<uint32_t>(to - from);
    WriteBits(target, targetPos, n, ReadBits(source, from, n));
    from += n;
    targetPos += n;
  }
}

void MoveBits(uint8_t* buffer, uint64_t from, uint64_t to, uint64_t targetPos) {
  if (from >= to || targetPos == from) return;
  if (targetPos < from || targetPos >= to) {
    // Forward copy never overwrites source bits it has yet to read.
    if ((from & 7) == (targetPos & 7) && targetPos < from) {
      CopyBits(buffer, buffer, from, to, targetPos);
      return;
    }
    while (from < to) {
      uint32_t n = to - from >= 64 ? 64 : static_cast<uint32_t>(to - from);
      WriteBits(buffer, targetPos, n, ReadBits(buffer, from, n));
      from += n;
      targetPos += n;
    }
    return;
  }
  // Target overlaps the source's tail: copy from the end backwards.
  uint64_t end = to, targetEnd = targetPos + (to - from);
  // Each write lands only on source bits already read. Moving [0, 100) to 10 first takes bits 36
  // to 99 to 46, then bits 0 to 35 to 10.
  while (end > from) {
    uint32_t n = end - from >= 64 ? 64 : static_cast<uint32_t>(end - from);
    uint64_t v = ReadBits(buffer, end - n, n);
    WriteBits(buffer, targetEnd - n, n, v);
    end -= n;
    targetEnd -= n;
  }
}

void InvertBytes(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(~buffer[i]);
}

// In this and the next byte-wise functions target may be a or b itself, as each index is read
// before it is written.
void AndBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) target[i] = a[i] & b[i];
}

void OrBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) target[i] = a[i] | b[i];
}

void XorBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) target[i] = a[i] ^ b[i];
}

void AndNotBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) target[i] = static_cast<uint8_t>(a[i] & ~b[i]);
}

// Repeats the pattern and cuts the last copy short; an empty pattern leaves target untouched.
void FillPattern(uint8_t* target, size_t length, const uint8_t* pattern, size_t patternLength) {
  if (patternLength == 0) return;
  if (patternLength == 1) {
    std::memset(target, pattern[0], length);
    return;
  }
  for (size_t done = 0; done < length;) {
    size_t n = length - done < patternLength ? length - done : patternLength;
    std::memcpy(target + done, pattern, n);
    done += n;
  }
}

const uint8_t* FindByteNotEqual(const uint8_t* buffer, uint8_t value, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (buffer[i] != value) return buffer + i;
  return nullptr;
}

}  // namespace kavo
