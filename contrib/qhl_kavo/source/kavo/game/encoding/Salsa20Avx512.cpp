/*
 * XORs Salsa20 keystream into a buffer in batches of 1024 bytes, sixteen blocks computed side by
 * side. The batch function only reads the state; the caller moves the counter on by 16 afterwards.
 * The rest, under 1024 bytes, goes to the AVX2 path, which continues from that counter.
 */
#include <cstring>

#include "kavo/game/encoding/internal/Salsa20Paths.h"

#if defined(__x86_64__)

namespace kavo::encoding {
namespace {

// Sixteen consecutive blocks, one per lane of the 512-bit registers.
__attribute__((target("avx512f"))) void XorSixteenBlocks(const uint32_t* s, uint8_t* buf) {
  typedef uint32_t V __attribute__((vector_size(64)));
  V x[16], in[16];
  for (int i = 0; i < 16; ++i) in[i] = V{} + s[i];
  uint64_t c0 = Salsa20Counter(s);
  for (int l = 0; l < 16; ++l) {
    // The sum is taken in 64 bits so that a carry reaches word 9: from low word 0xFFFFFFFF, lane 1
    // gets word 8 = 0 and word 9 one higher.
    in[8][l] = uint32_t(c0 + uint64_t(l));
    in[9][l] = uint32_t((c0 + uint64_t(l)) >> 32);
  }
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  QH_SALSA20_DOUBLE_ROUNDS(x);
  alignas(64) uint32_t ks[16][16];
  for (int i = 0; i < 16; ++i) {
    V v = x[i] + in[i];
    std::memcpy(ks[i], &v, sizeof v);
  }
  for (int l = 0; l < 16; ++l) {
    uint8_t* b = buf + 64 * l;
    for (int i = 0; i < 8; ++i) {
      uint64_t w;
      std::memcpy(&w, b + 8 * i, 8);
      // Row i of ks holds word i of all sixteen blocks, so one block is read down column l.
      w ^= uint64_t(ks[2 * i][l]) | uint64_t(ks[2 * i + 1][l]) << 32;
      std::memcpy(b + 8 * i, &w, 8);
    }
  }
}

}  // namespace

void Salsa20XorAvx512(uint32_t* s, uint8_t* buf, size_t length) {
  for (; length >= 1024; length -= 1024, buf += 1024) {
    XorSixteenBlocks(s, buf);
    SetSalsa20Counter(s, Salsa20Counter(s) + 16);
  }
  Salsa20XorAvx2(s, buf, length);
}

}  // namespace kavo::encoding

#endif
