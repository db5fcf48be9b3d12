/*
 * Implements lookup2 and lookup3 over bytes and, for lookup3, 32-bit words. Each hash carries
 * three words, a, b and c, which take in 12 bytes per round with a mix after it, then absorb the
 * tail before a last scramble; lookup3 leaves that out for empty input. Tail switches fall through
 * from the last byte down to the first. The arithmetic relies on unsigned wrap-around, and a
 * changed shift, constant or order of lines changes the hash values.
 */
#include "base/hash/Jenkins.h"
#include "base/string/BigEndian.h"

#include <cstring>

namespace Corvanta::Hash {
namespace {

constexpr uint32_t kGoldenRatio = 0x9e3779b9;
constexpr uint32_t kLookup3Init = 0xdeadbeef;

// k must be 1..31, as 0 would shift right by 32, which is undefined. The callers pass constants
// from 4 to 25.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Each line changes one word using another and can be undone, so the whole mix is reversible and
// two different states stay different.
inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b;
  a -= c;
  a ^= (c >> 13);
  b -= c;
  b -= a;
  b ^= (a << 8);
  c -= a;
  c -= b;
  c ^= (b >> 13);
  a -= b;
  a -= c;
  a ^= (c >> 12);
  b -= c;
  b -= a;
  b ^= (a << 16);
  c -= a;
  c -= b;
  c ^= (b >> 5);
  a -= b;
  a -= c;
  a ^= (c >> 3);
  b -= c;
  b -= a;
  b ^= (a << 10);
  c -= a;
  c -= b;
  c ^= (b >> 15);
}

// Reversible like Mix2, and used only between blocks; Final3 ends the hash.
inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;
  a ^= Rot(c, 4);
  c += b;
  b -= a;
  b ^= Rot(a, 6);
  a += c;
  c -= b;
  c ^= Rot(b, 8);
  b += a;
  a -= c;
  a ^= Rot(c, 16);
  c += b;
  b -= a;
  b ^= Rot(a, 19);
  a += c;
  c -= b;
  c ^= Rot(b, 4);
  b += a;
}

// Runs once, after the tail has been added. c is changed last and is the main result; b is the
// second one in HashWord2 and Lookup3.
inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;
  c -= Rot(b, 14);
  a ^= c;
  a -= Rot(c, 11);
  b ^= a;
  b -= Rot(a, 25);
  c ^= b;
  c -= Rot(b, 16);
  a ^= c;
  a -= Rot(c, 4);
  b ^= a;
  b -= Rot(a, 14);
  c ^= b;
  c -= Rot(b, 24);
}

struct Identity {
  uint8_t operator()(uint8_t c) const { return c; }
};
struct FoldAscii {
  // 'A' (0x41) becomes 'a' (0x61), while '[' and bytes above 0x7f stay. Fnv.cpp folds the other
  // way, to upper case.
  uint8_t operator()(uint8_t c) const { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }
};

template <typename Fold>
inline uint32_t Le32(const uint8_t* k, Fold fold) {
  // Built from single bytes, so alignment and host byte order do not matter. The casts come before
  // the shifts because a promoted int shifted by 24 could run into its sign bit.
  return uint32_t(fold(k[0])) | uint32_t(fold(k[1])) << 8 | uint32_t(fold(k[2])) << 16 | uint32_t(fold(k[3])) << 24;
}

template <typename Fold>
uint32_t Lookup2Impl(const uint8_t* k, size_t length, uint32_t seed, Fold fold) {
  uint32_t a = kGoldenRatio, b = kGoldenRatio, c = seed;
  size_t len = length;
  // Runs while 12 or more bytes remain, so the tail is 0..11: 24 bytes take two rounds here, but
  // one in lookup3.
  for (; len >= 12; len -= 12, k += 12) {
    a += Le32(k, fold);
    b += Le32(k + 4, fold);
    c += Le32(k + 8, fold);
    Mix2(a, b, c);
  }
  // The whole length goes in, not the tail's, so an added zero byte still changes what is mixed.
  c += uint32_t(length);
  // The lowest byte of c is taken by the length.
  switch (len) {
    // With 11 tail bytes, k[0..3] go to a, k[4..7] to b and k[8..10] to the upper three bytes of
    // c.
    case 11:
      c += uint32_t(fold(k[10])) << 24;
      [[fallthrough]];
    case 10:
      c += uint32_t(fold(k[9])) << 16;
      [[fallthrough]];
    case 9:
      c += uint32_t(fold(k[8])) << 8;
      [[fallthrough]];
    case 8:
      b += uint32_t(fold(k[7])) << 24;
      [[fallthrough]];
    case 7:
      b += uint32_t(fold(k[6])) << 16;
      [[fallthrough]];
    case 6:
      b += uint32_t(fold(k[5])) << 8;
      [[fallthrough]];
    case 5:
      b += fold(k[4]);
      [[fallthrough]];
    case 4:
      a += uint32_t(fold(k[3])) << 24;
      [[fallthrough]];
    case 3:
      a += uint32_t(fold(k[2])) << 16;
      [[fallthrough]];
    case 2:
      a += uint32_t(fold(k[1])) << 8;
      [[fallthrough]];
    case 1:
      a += fold(k[0]);
      break;
    default:
      break;
  }
  // Needed for an empty tail too, since the length was added after the last round.
  Mix2(a, b, c);
  return c;
}

// hashlittle2 core: returns false when there was nothing to mix (length 0).
bool HashLittleCore(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  // Stops at 12 or fewer, so non-empty input leaves 1..12 bytes for the switch and Final3: 24
  // bytes take one round and a tail of 12.
  for (; length > 12; length -= 12, k += 12) {
    a += Le32(k, Identity{});
    b += Le32(k + 4, Identity{});
    c += Le32(k + 8, Identity{});
    Mix3(a, b, c);
  }
  switch (length) {
    case 12:
      c += uint32_t(k[11]) << 24;
      [[fallthrough]];
    case 11:
      c += uint32_t(k[10]) << 16;
      [[fallthrough]];
    case 10:
      c += uint32_t(k[9]) << 8;
      [[fallthrough]];
    case 9:
      c += k[8];
      [[fallthrough]];
    case 8:
      b += uint32_t(k[7]) << 24;
      [[fallthrough]];
    case 7:
      b += uint32_t(k[6]) << 16;
      [[fallthrough]];
    case 6:
      b += uint32_t(k[5]) << 8;
      [[fallthrough]];
    case 5:
      b += k[4];
      [[fallthrough]];
    case 4:
      a += uint32_t(k[3]) << 24;
      [[fallthrough]];
    case 3:
      a += uint32_t(k[2]) << 16;
      [[fallthrough]];
    case 2:
      a += uint32_t(k[1]) << 8;
      [[fallthrough]];
    case 1:
      a += k[0];
      break;
    case 0:
      // Only empty input gets here; c keeps its start value, 0xdeadbeef for seed 0.
      return false;
  }
  Final3(a, b, c);
  return true;
}

// Mixes the words into a, b and c, which hold the seeds.
void HashWordCore(const uint32_t* k, size_t count, uint32_t& a, uint32_t& b, uint32_t& c) {
  // Three words are 12 bytes, so the rounds fall where HashLittleCore's do.
  for (; count > 3; count -= 3, k += 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    Mix3(a, b, c);
  }
  switch (count) {
    case 3:
      c += k[2];
      [[fallthrough]];
    case 2:
      b += k[1];
      [[fallthrough]];
    case 1:
      a += k[0];
      Final3(a, b, c);
      break;
    default:
      break;
  }
}

}  // namespace

uint32_t Lookup2(const void* data, size_t length, uint32_t seed) {
  return Lookup2Impl(static_cast<const uint8_t*>(data), length, seed, Identity{});
}

uint32_t Lookup2NoCase(const void* data, size_t length, uint32_t seed) {
  return Lookup2Impl(static_cast<const uint8_t*>(data), length, seed, FoldAscii{});
}

uint32_t Lookup2String(const char* text, uint32_t seed) {
  // strlen must not be given null, so the length is chosen along with the text.
  return Lookup2(text ? text : "", text ? std::strlen(text) : 0, seed);
}

uint32_t HashWord(const uint32_t* k, size_t count, uint32_t seed) {
  uint32_t a, b, c;
  // count << 2 is the length in bytes: 3 words add 12, as HashLittle does for the same bytes.
  // Without the shift the two would disagree.
  a = b = c = kLookup3Init + (uint32_t(count) << 2) + seed;
  HashWordCore(k, count, a, b, c);
  return c;
}

void HashWord2(const uint32_t* k, size_t count, uint32_t* seed1, uint32_t* seed2) {
  uint32_t a, b, c;
  a = b = c = kLookup3Init + (uint32_t(count) << 2) + *seed1;
  // The second seed goes into c alone, so when it is 0 the first result equals HashWord's.
  c += *seed2;
  HashWordCore(k, count, a, b, c);
  *seed1 = c;
  *seed2 = b;
}

uint32_t HashLittle(const void* data, size_t length, uint32_t seed) {
  uint32_t a, b, c;
  a = b = c = kLookup3Init + uint32_t(length) + seed;
  HashLittleCore(static_cast<const uint8_t*>(data), length, a, b, c);
  return c;
}

void Lookup3(const void* data, size_t length, uint32_t* first, uint32_t* second) {
  uint32_t a, b, c;
  a = b = c = kLookup3Init + uint32_t(length) + *first;
  // With *second at 0, *first ends as HashLittle's value. Both are inputs as well as outputs and
  // must be set before the call.
  c += *second;
  HashLittleCore(static_cast<const uint8_t*>(data), length, a, b, c);
  *first = c;
  *second = b;
}

uint32_t HashBig(const void* data, size_t length, uint32_t seed) {
  const uint8_t* k = static_cast<const uint8_t*>(data);
  uint32_t a, b, c;
  a = b = c = kLookup3Init + uint32_t(length) + seed;
  for (; length > 12; length -= 12, k += 12) {
    // Bytes 1, 2, 3, 4 load as 0x01020304, where Le32 gives 0x04030201.
    a += BigEndian::Load32(k);
    b += BigEndian::Load32(k + 4);
    c += BigEndian::Load32(k + 8);
    Mix3(a, b, c);
  }
  switch (length) {
    // The first byte of each word lands on top to match Load32, so a one-byte tail adds k[0] <<
    // 24.
    case 12:
      c += k[11];
      [[fallthrough]];
    case 11:
      c += uint32_t(k[10]) << 8;
      [[fallthrough]];
    case 10:
      c += uint32_t(k[9]) << 16;
      [[fallthrough]];
    case 9:
      c += uint32_t(k[8]) << 24;
      [[fallthrough]];
    case 8:
      b += k[7];
      [[fallthrough]];
    case 7:
      b += uint32_t(k[6]) << 8;
      [[fallthrough]];
    case 6:
      b += uint32_t(k[5]) << 16;
      [[fallthrough]];
    case 5:
      b += uint32_t(k[4]) << 24;
      [[fallthrough]];
    case 4:
      a += k[3];
      [[fallthrough]];
    case 3:
      a += uint32_t(k[2]) << 8;
      [[fallthrough]];
    case 2:
      a += uint32_t(k[1]) << 16;
      [[fallthrough]];
    case 1:
      a += uint32_t(k[0]) << 24;
      break;
    case 0:
      return c;
  }
  Final3(a, b, c);
  return c;
}

}  // namespace Corvanta::Hash
