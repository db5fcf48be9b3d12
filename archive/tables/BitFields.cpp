/*
 * Reads and writes bit fields that may start or end in the middle of a byte. ReadBits and
 * WriteBits share one loop that handles the part of the field inside a single byte per step,
 * lowest bits first. Fits accepts or refuses the whole range beforehand, so a refused write leaves
 * the array untouched.
 */
#include "archive/tables/BitFields.h"

#include <cstring>

bool CreateBitArray(Corvanta::BitArray* array, uint64_t bits, uint8_t fill) {
  if (!Corvanta::BitArray::Create(array, bits)) return false;
  if (fill != 0 && array->byteCount > 0) std::memset(array->bytes, fill, array->byteCount);
  return true;
}

void FreeBitArray(Corvanta::BitArray* array) {
  if (array->bytes != nullptr || array->storage != nullptr) Corvanta::BitArray::Release(array);
  *array = Corvanta::BitArray{};
}

namespace {

// Subtracting from bitCount avoids the wrap that offset + count could have near the top of 64
// bits.
bool Fits(const Corvanta::BitArray* array, uint64_t offset, uint32_t count) {
  return array->bytes != nullptr && count <= 64 && offset <= array->bitCount && count <= array->bitCount - offset;
}

}  // namespace

bool ReadBits(const Corvanta::BitArray* array, uint64_t offset, uint32_t count, uint64_t* value) {
  *value = 0;
  if (count == 0) return true;
  if (!Fits(array, offset, count)) return false;
  uint64_t result = 0;
  for (uint32_t done = 0; done < count;) {
    const uint64_t bit = offset + done;
    const uint32_t shift = static_cast<uint32_t>(bit & 7);
    // For offset 6 and count 5, the first step takes 2 bits from byte 0 and the second takes 3
    // bits from byte 1, placed at bit 2 of the result.
    uint32_t take = 8 - shift;
    if (take > count - done) take = count - done;
    const uint64_t piece = (array->bytes[bit >> 3] >> shift) & ((1u << take) - 1);
    result |= piece << done;
    done += take;
  }
  *value = result;
  return true;
}

bool WriteBits(Corvanta::BitArray* array, uint64_t offset, uint32_t count, uint64_t value) {
  if (count == 0) return true;
  if (!Fits(array, offset, count)) return false;
  for (uint32_t done = 0; done < count;) {
    const uint64_t bit = offset + done;
    const uint32_t shift = static_cast<uint32_t>(bit & 7);
    uint32_t take = 8 - shift;
    if (take > count - done) take = count - done;
    const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    const uint8_t piece = static_cast<uint8_t>(((value >> done) << shift) & mask);
    uint8_t& byte = array->bytes[bit >> 3];
    // The mask keeps the neighbouring fields that share this byte.
    byte = static_cast<uint8_t>((byte & ~mask) | piece);
    done += take;
  }
  return true;
}

uint32_t SignificantBits(uint64_t value) {
  uint32_t bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}
