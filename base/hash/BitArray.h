#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta {

// A fixed-size array of bits over a byte block. Bit n is bit (n mod 8) of
// byte n / 8, least significant first. Bit operations do no range check.
struct BitArray {
  using ReleaseFunction = void (*)(void* storage);

  uint8_t* bytes = nullptr;
  uint64_t bitCount = 0;
  uint64_t byteCount = 0;   // (bitCount + 7) / 8
  void* storage = nullptr;  // handed to release
  ReleaseFunction release = nullptr;

  // Zero-filled bytes from malloc, released with free; false when out of memory.
  static bool Create(BitArray* array, uint64_t bits);
  // A malloc'd copy of (bits + 7) / 8 bytes; false when out of memory.
  static bool CreateCopy(BitArray* array, const void* bytes, uint64_t bits);
  // Caller storage; release (may be null) gets `storage` back on Release.
  static void Wrap(BitArray* array, void* bytes, uint64_t bits, void* storage, ReleaseFunction release);
  static void Release(BitArray* array);

  static void Set(BitArray* array, uint64_t bit);
  static void Clear(BitArray* array, uint64_t bit);
  static bool Test(const BitArray* array, uint64_t bit);
  static void ClearAll(BitArray* array);
  // True when bits 0..bit are all set; true for bit = -1.
  static bool AllSetUpTo(const BitArray* array, int64_t bit);
  static uint64_t PopCount(const BitArray* array);
  // The bytes holding bits firstBit..lastBit.
  static uint8_t* ByteRange(BitArray* array, int64_t firstBit, int64_t lastBit, int64_t* firstByte, int64_t* byteCount);
};

}  // namespace Corvanta
