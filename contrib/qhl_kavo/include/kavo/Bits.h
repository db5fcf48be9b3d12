#pragma once

#include <cstddef>
#include <cstdint>

// Bit arrays stored most significant bit first: bit n is (0x80 >> n % 8) of
// byte n / 8. Ranges are half-open [from, to); the caller keeps every index
// inside its buffer. Multi-bit values put their first bit at the top.

namespace kavo {

void SetBit(uint8_t* buffer, uint64_t n, bool value);
bool TestBit(const uint8_t* buffer, uint64_t n);
bool TestBitRange(const uint8_t* buffer, uint64_t from, uint64_t to, bool value);
void FillBitRange(uint8_t* buffer, uint64_t from, uint64_t to, bool value);
// First index in [from, to) whose bit equals value; `to` when there is none.
uint64_t FindBit(const uint8_t* buffer, uint64_t from, uint64_t to, bool value);
uint64_t CountBits(const uint8_t* buffer, uint64_t from, uint64_t to);
uint32_t PopCount64(uint64_t value);
uint32_t BitLength64(uint64_t value);

// Reads 9 bytes when pos is not a multiple of 8.
uint64_t ReadBits64(const uint8_t* buffer, uint64_t pos);
// n in 0..64 bits at pos, right-aligned; touches only the bytes they occupy.
uint64_t ReadBits(const uint8_t* buffer, uint64_t pos, uint32_t n);
void WriteBits64(uint8_t* buffer, uint64_t pos, uint64_t value);
// The low n (1..64) bits of value at pos; surrounding bits are kept.
void WriteBits(uint8_t* buffer, uint64_t pos, uint32_t n, uint64_t value);
void CopyBits(const uint8_t* source, uint8_t* target, uint64_t from, uint64_t to, uint64_t targetPos);
// Overlapping ranges behave like memmove.
void MoveBits(uint8_t* buffer, uint64_t from, uint64_t to, uint64_t targetPos);

// Byte buffers; the target may be one of the sources.
void InvertBytes(uint8_t* buffer, size_t length);
void AndBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length);
void OrBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length);
void XorBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length);
void AndNotBytes(uint8_t* target, const uint8_t* a, const uint8_t* b, size_t length);
void FillPattern(uint8_t* target, size_t length, const uint8_t* pattern, size_t patternLength);
const uint8_t* FindByteNotEqual(const uint8_t* buffer, uint8_t value, size_t length);

}  // namespace kavo
