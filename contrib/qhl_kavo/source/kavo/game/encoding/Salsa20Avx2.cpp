#include "kavo/game/encoding/internal/Salsa20Paths.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace kavo::encoding {
namespace {

#define QH_AVX2 __attribute__((target("avx2")))

// x ^= (a + b) <<< N. The rotation's two halves go into x one at a time
// instead of being joined by an or first: as many instructions, but the first
// half goes in while the second still waits for one of the two shift units.
template <int N>
QH_AVX2 inline void Step(__m256i& x, __m256i a, __m256i b) {
  const __m256i t = _mm256_add_epi32(a, b);
  x = _mm256_xor_si256(x, _mm256_slli_epi32(t, N));
  x = _mm256_xor_si256(x, _mm256_srli_epi32(t, 32 - N));
}
template <int N>
QH_AVX2 inline void Step(__m128i& x, __m128i a, __m128i b) {
  const __m128i t = _mm_add_epi32(a, b);
  x = _mm_xor_si128(x, _mm_slli_epi32(t, N));
  x = _mm_xor_si128(x, _mm_srli_epi32(t, 32 - N));
}

// Puts 32 bytes of keystream at p: XORed into the data there, or as they are.
template <bool kXor>
QH_AVX2 inline void Put(uint8_t* p, __m256i key) {
  auto* v = reinterpret_cast<__m256i*>(p);
  _mm256_storeu_si256(v, kXor ? _mm256_xor_si256(_mm256_loadu_si256(v), key) : key);
}

#define QH_QUARTER(x, a, b, c, d) \
  Step<7>(x[b], x[a], x[d]);      \
  Step<9>(x[c], x[b], x[a]);      \
  Step<13>(x[d], x[c], x[b]);     \
  Step<18>(x[a], x[d], x[c])

// Eight words of eight blocks, block l in lane l of x[0] .. x[7], turned
// into eight runs of 32 bytes and put at the same place in each block of buf
// (buf + 64 l).
template <bool kXor>
QH_AVX2 inline void PutTransposed(const __m256i* x, uint8_t* buf) {
  __m256i t[8], u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(x[2 * i], x[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(x[2 * i], x[2 * i + 1]);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // u[l] holds the first four of the words of blocks l and l + 4, u[l + 4] the last four.
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    Put<kXor>(buf + 64 * l, _mm256_permute2x128_si256(u[l], u[l + 4], 0x20));
    Put<kXor>(buf + 64 * (l + 4), _mm256_permute2x128_si256(u[l], u[l + 4], 0x31));
  }
}

// The keystream of eight consecutive blocks per group, put at buf, block l
// of a group in lane l of the sixteen state registers and transposed back
// into block order as it is put. The loops over registers are unrolled so
// that the arrays stay in registers.
template <bool kXor>
QH_AVX2 void PutGroups(uint32_t* s, uint8_t* buf, size_t groups) {
  __m256i in[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(int(s[i]));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i sign = _mm256_set1_epi32(int(0x80000000u));
  uint64_t c = Salsa20Counter(s);
  for (size_t g = 0; g < groups; ++g, c += 8, buf += 512) {
    in[8] = _mm256_add_epi32(_mm256_set1_epi32(int(uint32_t(c))), lanes);
    // A lane whose low word wrapped around (came out below its lane number) carries one into its high word.
    const __m256i carried = _mm256_cmpgt_epi32(_mm256_xor_si256(lanes, sign), _mm256_xor_si256(in[8], sign));
    in[9] = _mm256_sub_epi32(_mm256_set1_epi32(int(uint32_t(c >> 32))), carried);
    __m256i x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (int r = 0; r < 10; ++r) {
      QH_QUARTER(x, 0, 4, 8, 12);
      QH_QUARTER(x, 5, 9, 13, 1);
      QH_QUARTER(x, 10, 14, 2, 6);
      QH_QUARTER(x, 15, 3, 7, 11);
      QH_QUARTER(x, 0, 1, 2, 3);
      QH_QUARTER(x, 5, 6, 7, 4);
      QH_QUARTER(x, 10, 11, 8, 9);
      QH_QUARTER(x, 15, 12, 13, 14);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in[i]);
    PutTransposed<kXor>(x, buf);
    PutTransposed<kXor>(x + 8, buf + 32);
  }
  SetSalsa20Counter(s, c);
}

// The keystream of 2 * Sets consecutive blocks, put at buf, for short
// buffers, where eight blocks side by side would mostly be wasted. One block
// per 128-bit lane, its words laid out by diagonals so that a column round
// works on whole registers,
//   a = (0, 5, 10, 15), b = (4, 9, 14, 3), c = (8, 13, 2, 7), d = (12, 1, 6, 11),
// and turning d, c and b by one, two and three words makes the row round do
// the same. A block alone waits on its own results most of the time: a
// second set fills those cycles.
template <int Sets>
QH_AVX2 void PutPairs(uint32_t* s, uint8_t* buf) {
  __m256i a[Sets], b[Sets], c[Sets], d[Sets], a0[Sets], b0[Sets], c0[Sets], d0[Sets];
  // Word by word: the state was just written so, and a wider load of it
  // would wait for the stores to land.
  const uint64_t first = Salsa20Counter(s);
#pragma GCC unroll 2
  for (int k = 0; k < Sets; ++k) {
    const uint64_t n0 = first + 2 * uint64_t(k), n1 = n0 + 1;
    a0[k] =
        _mm256_setr_epi32(int(s[0]), int(s[5]), int(s[10]), int(s[15]), int(s[0]), int(s[5]), int(s[10]), int(s[15]));
    b0[k] = _mm256_setr_epi32(int(s[4]), int(uint32_t(n0 >> 32)), int(s[14]), int(s[3]), int(s[4]),
                              int(uint32_t(n1 >> 32)), int(s[14]), int(s[3]));
    c0[k] = _mm256_setr_epi32(int(uint32_t(n0)), int(s[13]), int(s[2]), int(s[7]), int(uint32_t(n1)), int(s[13]),
                              int(s[2]), int(s[7]));
    d0[k] =
        _mm256_setr_epi32(int(s[12]), int(s[1]), int(s[6]), int(s[11]), int(s[12]), int(s[1]), int(s[6]), int(s[11]));
    a[k] = a0[k], b[k] = b0[k], c[k] = c0[k], d[k] = d0[k];
  }
  for (int r = 0; r < 10; ++r) {
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<7>(b[k], a[k], d[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<9>(c[k], b[k], a[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<13>(d[k], c[k], b[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<18>(a[k], d[k], c[k]);
      // Rows: d holds (1, 6, 11, 12), c (2, 7, 8, 13), b (3, 4, 9, 14).
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) {
      d[k] = _mm256_shuffle_epi32(d[k], 0x39);
      c[k] = _mm256_shuffle_epi32(c[k], 0x4e);
      b[k] = _mm256_shuffle_epi32(b[k], 0x93);
    }
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<7>(d[k], a[k], b[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<9>(c[k], d[k], a[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<13>(b[k], c[k], d[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) Step<18>(a[k], b[k], c[k]);
#pragma GCC unroll 2
    for (int k = 0; k < Sets; ++k) {
      d[k] = _mm256_shuffle_epi32(d[k], 0x93);
      c[k] = _mm256_shuffle_epi32(c[k], 0x4e);
      b[k] = _mm256_shuffle_epi32(b[k], 0x39);
    }
  }
#pragma GCC unroll 2
  for (int k = 0; k < Sets; ++k) {
    const __m256i sa = _mm256_add_epi32(a[k], a0[k]), sb = _mm256_add_epi32(b[k], b0[k]);
    const __m256i sc = _mm256_add_epi32(c[k], c0[k]), sd = _mm256_add_epi32(d[k], d0[k]);
    // Back from diagonals to rows of four words: word i of row j sits in the register holding word 4j + i.
    const __m256i row0 = _mm256_blend_epi32(_mm256_blend_epi32(sa, sd, 0x22), _mm256_blend_epi32(sc, sb, 0x88), 0xcc);
    const __m256i row1 = _mm256_blend_epi32(_mm256_blend_epi32(sb, sa, 0x22), _mm256_blend_epi32(sd, sc, 0x88), 0xcc);
    const __m256i row2 = _mm256_blend_epi32(_mm256_blend_epi32(sc, sb, 0x22), _mm256_blend_epi32(sa, sd, 0x88), 0xcc);
    const __m256i row3 = _mm256_blend_epi32(_mm256_blend_epi32(sd, sc, 0x22), _mm256_blend_epi32(sb, sa, 0x88), 0xcc);
    const __m256i keys[4] = {_mm256_permute2x128_si256(row0, row1, 0x20), _mm256_permute2x128_si256(row2, row3, 0x20),
                             _mm256_permute2x128_si256(row0, row1, 0x31), _mm256_permute2x128_si256(row2, row3, 0x31)};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) Put<false>(buf + 128 * k + 32 * i, keys[i]);
  }
  SetSalsa20Counter(s, first + 2 * Sets);
}

// XORs n bytes of v into p, n < 16, without touching the bytes after them.
QH_AVX2 inline void XorPart(uint8_t* p, __m128i v, size_t n) {
  uint64_t k = uint64_t(_mm_cvtsi128_si64(v));
  if (n & 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= k;
    std::memcpy(p, &w, 8);
    k = uint64_t(_mm_extract_epi64(v, 1));
    p += 8;
  }
  if (n & 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    w ^= uint32_t(k);
    std::memcpy(p, &w, 4);
    k >>= 32;
    p += 4;
  }
  if (n & 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    w ^= uint16_t(k);
    std::memcpy(p, &w, 2);
    k >>= 16;
    p += 2;
  }
  if (n & 1) *p ^= uint8_t(k);
}

}  // namespace

// Four words of the state in one register, each loaded alone: the state was
// just written word by word, and a wider load would wait for those stores to
// land instead of taking their values on the way.
QH_AVX2 inline __m128i Words(const uint32_t* s, int w0, int w1, int w2, int w3) {
  auto word = [s](int i) { return _mm_cvtsi32_si128(int(s[i])); };
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(word(w0), word(w1)), _mm_unpacklo_epi32(word(w2), word(w3)));
}

QH_AVX2 inline void XorRow(uint8_t* p, __m128i key) {
  auto* v = reinterpret_cast<__m128i*>(p);
  _mm_storeu_si128(v, _mm_xor_si128(_mm_loadu_si128(v), key));
}

// One block alone, in the diagonal layout of PutPairs in 128-bit registers.
// Such a call is the rounds' chain of dependent steps and little else, so
// the keystream goes from the registers straight into the data: putting the
// rows through the stack on the way cost up to a tenth of a 64-byte call.
QH_AVX2 void Salsa20XorInBlockAvx2(uint32_t* s, uint8_t* buf, size_t lead, size_t length) {
  const __m128i a0 = Words(s, 0, 5, 10, 15), b0 = Words(s, 4, 9, 14, 3);
  const __m128i c0 = Words(s, 8, 13, 2, 7), d0 = Words(s, 12, 1, 6, 11);
  SetSalsa20Counter(s, Salsa20Counter(s) + 1);
  __m128i a = a0, b = b0, c = c0, d = d0;
#pragma GCC unroll 10
  for (int r = 0; r < 10; ++r) {
    Step<7>(b, a, d);
    Step<9>(c, b, a);
    Step<13>(d, c, b);
    Step<18>(a, d, c);
    d = _mm_shuffle_epi32(d, 0x39);
    c = _mm_shuffle_epi32(c, 0x4e);
    b = _mm_shuffle_epi32(b, 0x93);
    Step<7>(d, a, b);
    Step<9>(c, d, a);
    Step<13>(b, c, d);
    Step<18>(a, b, c);
    d = _mm_shuffle_epi32(d, 0x93);
    c = _mm_shuffle_epi32(c, 0x4e);
    b = _mm_shuffle_epi32(b, 0x39);
  }
  a = _mm_add_epi32(a, a0), b = _mm_add_epi32(b, b0), c = _mm_add_epi32(c, c0), d = _mm_add_epi32(d, d0);
  const __m128i row0 = _mm_blend_epi32(_mm_blend_epi32(a, d, 0x2), _mm_blend_epi32(c, b, 0x8), 0xc);
  const __m128i row1 = _mm_blend_epi32(_mm_blend_epi32(b, a, 0x2), _mm_blend_epi32(d, c, 0x8), 0xc);
  const __m128i row2 = _mm_blend_epi32(_mm_blend_epi32(c, b, 0x2), _mm_blend_epi32(a, d, 0x8), 0xc);
  const __m128i row3 = _mm_blend_epi32(_mm_blend_epi32(d, c, 0x2), _mm_blend_epi32(b, a, 0x8), 0xc);
  if (lead) {
    // Off a block boundary (a span from ProcessAt): the keystream from `lead` on, through the stack.
    alignas(16) uint8_t ks[64];
    auto* k = reinterpret_cast<__m128i*>(ks);
    _mm_store_si128(k, row0), _mm_store_si128(k + 1, row1), _mm_store_si128(k + 2, row2), _mm_store_si128(k + 3, row3);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      uint64_t v, w;
      std::memcpy(&v, buf + i, 8);
      std::memcpy(&w, ks + lead + i, 8);
      v ^= w;
      std::memcpy(buf + i, &v, 8);
    }
    for (; i < length; ++i) buf[i] ^= ks[lead + i];
    return;
  }
  // Whole rows, then part of the next, each straight from its register.
  __m128i rest = row0;
  if (length >= 16) {
    XorRow(buf, row0), buf += 16, length -= 16, rest = row1;
    if (length >= 16) {
      XorRow(buf, row1), buf += 16, length -= 16, rest = row2;
      if (length >= 16) {
        XorRow(buf, row2), buf += 16, length -= 16, rest = row3;
        if (length >= 16) return XorRow(buf, row3);
      }
    }
  }
  if (length) XorPart(buf, rest, length);
}

QH_AVX2 void Salsa20XorAvx2(uint32_t* s, uint8_t* buf, size_t length) {
  if (length >= 512) {
    PutGroups<true>(s, buf, length / 512);
    buf += length / 512 * 512;
    length %= 512;
  }
  if (!length) return;
  if (length <= 64) return Salsa20XorInBlockAvx2(s, buf, 0, length);
  // The kernels make whole pairs and groups of blocks: the rest of the
  // keystream goes through a scratch buffer, and the counter moves past the
  // blocks begun.
  const size_t blocks = (length + 63) / 64;
  const uint64_t end = Salsa20Counter(s) + blocks;
  alignas(32) uint8_t keys[512];
  if (blocks <= 2) {
    PutPairs<1>(s, keys);
  } else if (blocks <= 4) {
    PutPairs<2>(s, keys);
  } else {
    PutGroups<false>(s, keys, 1);
  }
  SetSalsa20Counter(s, end);
  size_t i = 0;
  for (; i + 32 <= length; i += 32) Put<true>(buf + i, _mm256_load_si256(reinterpret_cast<const __m256i*>(keys + i)));
  for (; i + 8 <= length; i += 8) {
    uint64_t v, k;
    std::memcpy(&v, buf + i, 8);
    std::memcpy(&k, keys + i, 8);
    v ^= k;
    std::memcpy(buf + i, &v, 8);
  }
  for (; i < length; ++i) buf[i] ^= keys[i];
}

}  // namespace kavo::encoding

#endif
