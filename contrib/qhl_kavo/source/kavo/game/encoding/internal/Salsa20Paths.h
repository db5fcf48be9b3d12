#pragma once

// The code paths of kavo::Salsa20. Each XORs the keystream into `length`
// bytes from the block the state's counter names on, and advances the counter
// by one per block begun.

#include <cstddef>
#include <cstdint>

namespace kavo::encoding {

// Words 8 and 9 of the state are the 64-bit block counter, low word first.
inline uint64_t Salsa20Counter(const uint32_t* s) { return uint64_t{s[9]} << 32 | s[8]; }
inline void SetSalsa20Counter(uint32_t* s, uint64_t c) {
  s[8] = uint32_t(c);
  s[9] = uint32_t(c >> 32);
}

void Salsa20XorPortable(uint32_t state[16], uint8_t* buffer, size_t length);
// Only where the processor has the instruction set (Salsa20::Runs).
void Salsa20XorAvx2(uint32_t state[16], uint8_t* buffer, size_t length);
void Salsa20XorAvx512(uint32_t state[16], uint8_t* buffer, size_t length);
// The keystream bytes [lead, lead + length) of the counter's block alone,
// 0 < length <= 64 - lead, for calls that fall within one block.
void Salsa20XorInBlockAvx2(uint32_t state[16], uint8_t* buffer, size_t lead, size_t length);

}  // namespace kavo::encoding

// The ten double rounds (a column round, then a row round) on x[0..15], for
// 32-bit words and for the compiler's vectors of them alike. A macro, not a
// template: each use is compiled for the instruction set of the function
// around it.
#define QH_SALSA20_QUARTER(a, b, c, d) \
  do {                                 \
    auto t_ = a + d;                   \
    b ^= (t_ << 7) | (t_ >> 25);       \
    t_ = b + a;                        \
    c ^= (t_ << 9) | (t_ >> 23);       \
    t_ = c + b;                        \
    d ^= (t_ << 13) | (t_ >> 19);      \
    t_ = d + c;                        \
    a ^= (t_ << 18) | (t_ >> 14);      \
  } while (0)

#define QH_SALSA20_DOUBLE_ROUNDS(x)                   \
  do {                                                \
    for (int r_ = 0; r_ < 10; ++r_) {                 \
      QH_SALSA20_QUARTER(x[0], x[4], x[8], x[12]);    \
      QH_SALSA20_QUARTER(x[5], x[9], x[13], x[1]);    \
      QH_SALSA20_QUARTER(x[10], x[14], x[2], x[6]);   \
      QH_SALSA20_QUARTER(x[15], x[3], x[7], x[11]);   \
      QH_SALSA20_QUARTER(x[0], x[1], x[2], x[3]);     \
      QH_SALSA20_QUARTER(x[5], x[6], x[7], x[4]);     \
      QH_SALSA20_QUARTER(x[10], x[11], x[8], x[9]);   \
      QH_SALSA20_QUARTER(x[15], x[12], x[13], x[14]); \
    }                                                 \
  } while (0)
