#pragma once

#include <cstdint>

#include "base/hash/BitArray.h"

// Fields of up to 64 bits in a bit array: a field of w bits at offset o holds
// the little-endian value whose bit i is array bit o + i. Reads and writes
// that would pass the array's end fail and change nothing.
bool CreateBitArray(Corvanta::BitArray* array, uint64_t bits, uint8_t fill);
bool ReadBits(const Corvanta::BitArray* array, uint64_t offset, uint32_t count, uint64_t* value);
bool WriteBits(Corvanta::BitArray* array, uint64_t offset, uint32_t count, uint64_t value);
void FreeBitArray(Corvanta::BitArray* array);

// The number of significant bits of a value; 0 for 0.
uint32_t SignificantBits(uint64_t value);
