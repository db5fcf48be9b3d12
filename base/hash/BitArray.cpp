/*
 * Implements a bit array over a block of bytes that is either allocated here or supplied by the
 * caller. Creation, copying and wrapping all end in Wrap, which records how the storage is to be
 * given back, and Release acts on that record.
 */
#include "base/hash/BitArray.h"

#include <cstdlib>
#include <cstring>

namespace Corvanta {
namespace {

// Adds the lowest bit and recurses on the rest: 11 is binary 1011 and gives 1 + 1 + 0 + 1 = 3.
constexpr uint8_t MakeCount(int v) { return v == 0 ? 0 : uint8_t((v & 1) + MakeCount(v >> 1)); }

struct ByteCounts {
  uint8_t n[256];
  constexpr ByteCounts() : n() {
    for (int v = 0; v < 256; ++v) n[v] = MakeCount(v);
  }
};
constexpr ByteCounts kBitsInByte;

void FreeStorage(void* storage) { std::free(storage); }

uint64_t BytesFor(uint64_t bits) { return (bits + 7) / 8; }

}  // namespace

bool BitArray::Create(BitArray* array, uint64_t bits) {
  uint64_t n = BytesFor(bits);
  // calloc(0) may return null; one byte keeps "out of memory" unambiguous.
  void* block = std::calloc(n ? n : 1, 1);
  if (!block) return false;
  Wrap(array, block, bits, block, FreeStorage);
  return true;
}

bool BitArray::CreateCopy(BitArray* array, const void* bytes, uint64_t bits) {
  uint64_t n = BytesFor(bits);
  void* block = std::malloc(n ? n : 1);
  if (!block) return false;
  if (n) std::memcpy(block, bytes, n);
  Wrap(array, block, bits, block, FreeStorage);
  return true;
}

// Overwrites every field without releasing, so an array that owns storage must be released first.
void BitArray::Wrap(BitArray* array, void* bytes, uint64_t bits, void* storage, ReleaseFunction release) {
  array->bytes = static_cast<uint8_t*>(bytes);
  array->bitCount = bits;
  array->byteCount = BytesFor(bits);
  array->storage = storage;
  array->release = release;
}

void BitArray::Release(BitArray* array) {
  // The reset that follows drops the pointers, which makes a second Release do nothing.
  if (array->release && array->storage) array->release(array->storage);
  *array = BitArray{};
}

void BitArray::Set(BitArray* a, uint64_t bit) { a->bytes[bit / 8] |= uint8_t(1u << (bit % 8)); }

void BitArray::Clear(BitArray* a, uint64_t bit) { a->bytes[bit / 8] &= uint8_t(~(1u << (bit % 8))); }

bool BitArray::Test(const BitArray* a, uint64_t bit) { return (a->bytes[bit / 8] >> (bit % 8)) & 1; }

void BitArray::ClearAll(BitArray* a) {
  if (a->byteCount) std::memset(a->bytes, 0, a->byteCount);
}

bool BitArray::AllSetUpTo(const BitArray* a, int64_t bit) {
  if (bit < 0) return true;
  // A bit past the array is not set; checking it would read past the last byte when the bit
  // count ends on a byte boundary.
  if (uint64_t(bit) >= a->bitCount) return false;
  // Checks whole words, then whole bytes, then single bits. For bit 82, n is 83: one word, two
  // bytes and three bits under mask 0x07.
  uint64_t n = uint64_t(bit) + 1;
  const uint8_t* p = a->bytes;
  for (uint64_t w = 0; w < n / 64; ++w, p += 8) {
    uint64_t word;
    // memcpy allows the block to start at any address.
    std::memcpy(&word, p, 8);
    if (word != ~uint64_t{0}) return false;
  }
  for (uint64_t b = 0; b < (n % 64) / 8; ++b, ++p) {
    if (*p != 0xff) return false;
  }
  unsigned rest = unsigned(n % 8);
  // Returning here matters when n fills the last byte, as p then points past the array.
  if (rest == 0) return true;
  uint8_t mask = uint8_t((1u << rest) - 1);
  return (*p & mask) == mask;
}

uint64_t BitArray::PopCount(const BitArray* a) {
  uint64_t total = 0;
  // Whole bytes are counted, so set bits beyond bitCount in the last byte count as well.
  for (uint64_t i = 0; i < a->byteCount; ++i) total += kBitsInByte.n[a->bytes[i]];
  return total;
}

uint8_t* BitArray::ByteRange(BitArray* a, int64_t firstBit, int64_t lastBit, int64_t* firstByte, int64_t* byteCount) {
  int64_t first = firstBit / 8;
  if (firstByte) *firstByte = first;
  // Both ends are included: bits 9 to 40 lie in bytes 1 to 5, which makes five.
  if (byteCount) *byteCount = lastBit / 8 - first + 1;
  return a->bytes + first;
}

}  // namespace Corvanta
