#pragma once

#include <array>
#include <cstdint>

// The fixed values of the table cipher and the table-driven name hash.
//
// NEVER CHANGE ANY VALUE IN THIS FILE. Every archive ever written was
// enciphered and indexed with them; a changed value makes every existing
// archive unreadable. Readers and writers share this one header.
namespace System_Ulvik::Scramble {

inline constexpr uint32_t kCipherSeed = 0x5EED0A17u;  // start of the accumulator
inline constexpr uint32_t kHashSeed = 0x7F4A7C15u;    // start of a name hash
inline constexpr uint32_t kKeyShiftLeft = 19;         // key schedule: a mixed rotation,
inline constexpr uint32_t kKeyShiftRight = 13;        // so the two counts add up to 32
inline constexpr uint32_t kKeyConstant = 0x1F2E3D4Cu;
inline constexpr uint32_t kMultiplier = 37;  // accumulator step
inline constexpr uint32_t kAddend = 5;

static_assert(kKeyShiftLeft + kKeyShiftRight == 32);

// Cipher keys of the table sections: the classic hash table and the HET
// section use the first, the classic block table and the BET section the second.
inline constexpr uint32_t kHashTableKey = 0xC3A5C85Cu;
inline constexpr uint32_t kBlockTableKey = 0x3B1C9E07u;

inline constexpr uint32_t kSegmentSize = 256;
inline constexpr uint32_t kSegmentCount = 5;  // hash types 0..3, then the cipher
inline constexpr uint32_t kCipherSegment = 4;
inline constexpr uint32_t kTableSize = kSegmentSize * kSegmentCount;  // 1280

// The generation rule of the table: value i is the 32-bit finaliser below
// applied to kTableOrigin + i * kTableStride (mod 2^32). The finaliser is a
// multiply-xorshift mixer; the stride is odd, so every input differs.
inline constexpr uint32_t kTableOrigin = 0x2545F491u;
inline constexpr uint32_t kTableStride = 0x9E3779B9u;

constexpr uint32_t MixValue(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

constexpr std::array<uint32_t, kTableSize> MakeTable() {
  std::array<uint32_t, kTableSize> table{};
  for (uint32_t i = 0; i < kTableSize; ++i) table[i] = MixValue(kTableOrigin + i * kTableStride);
  return table;
}

inline constexpr std::array<uint32_t, kTableSize> kTable = MakeTable();

constexpr uint32_t Value(uint32_t segment, uint32_t index) { return kTable[segment * kSegmentSize + index]; }

}  // namespace System_Ulvik::Scramble
