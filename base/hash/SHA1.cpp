/*
 * Computes SHA-1 digests, piecewise through a context or in one call. Input passes through
 * BlockUpdate, which buffers partial blocks and hands whole ones to Transform; that forwards to
 * the SHA instructions or to the portable rounds. The portable code expands the next block's
 * schedule while it runs the current block's rounds. SHA1Init must come before any update, and
 * again before a context is reused, because SHA1Final zeroes it.
 */
#include "base/hash/SHA1.h"

#include "base/hash/internal/BlockUpdate.h"
#include "base/hash/internal/SHA1Transform.h"
#include "base/string/BigEndian.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Corvanta::Hash {
namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The rounds only add a precomputed W+K. The schedule is built four words
// at a time: from word 32 on, the equivalent recurrence
// W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) has no dependency
// closer than 6 words. The windows that straddle two vectors are built in
// registers, since loading them from memory would stall on the two stores.
#if defined(__SSE2__)
inline __m128i Rotl128(__m128i x, int n) { return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n)); }

// Words 2..5 of the pair (lo, hi).
inline __m128i Middle(__m128i lo, __m128i hi) { return _mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8)); }

// One step of the schedule of a block: vector i (words 4i..4i+3) of w, and
// its W+K into wk.
inline void ExpandStep(const uint8_t* p, __m128i* w, uint32_t* wk, int i) {
  __m128i x;
  if (i < 4) {
    const uint8_t* q = p + 16 * i;
    x = _mm_setr_epi32(int(BigEndian::Load32(q)), int(BigEndian::Load32(q + 4)), int(BigEndian::Load32(q + 8)),
                       int(BigEndian::Load32(q + 12)));
  } else if (i < 8) {
    // With t = 4i the operands are W[t-3], W[t-8], W[t-14] and W[t-16]. The top lane would need
    // W[t], which is still being computed, so the shift leaves zero there: for i = 4, W[19] lacks
    // W[16].
    x = _mm_xor_si128(_mm_xor_si128(_mm_srli_si128(w[i - 1], 4), w[i - 2]),
                      _mm_xor_si128(Middle(w[i - 4], w[i - 3]), w[i - 4]));
    x = Rotl128(x, 1);
    // Supplies the missing term: lane 0 is already final, so its value, rotated once more, is
    // XORed into lane 3 alone.
    x = _mm_xor_si128(x, Rotl128(_mm_slli_si128(x, 12), 1));
  } else {
    // Operands in order: W[t-6], W[t-16], W[t-28], W[t-32]. For i = 8, Middle takes words 26..29
    // out of vectors 6 and 7.
    x = Rotl128(_mm_xor_si128(_mm_xor_si128(Middle(w[i - 2], w[i - 1]), w[i - 4]), _mm_xor_si128(w[i - 7], w[i - 8])),
                2);
  }
  w[i] = x;
  static const uint32_t kK[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
  // Each constant covers 20 rounds, or five vectors, so i / 5 changes first at vector 5, word 20.
  // The aligned store requires wk to lie on a 16-byte boundary.
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * i), _mm_add_epi32(x, _mm_set1_epi32(int(kK[i / 5]))));
}

void Expand(const uint8_t* p, uint32_t wk[80]) {
  __m128i w[20];
  for (int i = 0; i < 20; ++i) ExpandStep(p, w, wk, i);
}
#else
void Expand(const uint8_t* p, uint32_t wk[80]) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = BigEndian::Load32(p + 4 * t);
  for (int t = 16; t < 32; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  for (int t = 32; t < 80; ++t) w[t] = Rotl(w[t - 6] ^ w[t - 16] ^ w[t - 28] ^ w[t - 32], 2);
  static const uint32_t kK[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
  for (int t = 0; t < 80; ++t) wk[t] = w[t] + kK[t / 20];
}
#endif

#define QH_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QH_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// The two terms never have a bit in common, so the addition cannot carry and equals an OR, giving
// the bitwise majority.
#define QH_SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// Updates e and b in place instead of moving all five variables; the caller renames the arguments
// for the next round, so the old e becomes the new a.
#define QH_SHA1_ROUND(f, a, b, c, d, e, t) \
  e += Rotl(a, 5) + f(b, c, d) + wk[t];    \
  b = Rotl(b, 30)

// After four rounds the roles have moved on by four places, so the next group starts with b, c, d,
// e, a. Since t is a multiple of 4, t / 4 runs over schedule vectors 0 to 19.
#define QH_SHA1_FOUR(f, a, b, c, d, e, t)   \
  QH_SHA1_ROUND(f, a, b, c, d, e, t);       \
  QH_SHA1_ROUND(f, e, a, b, c, d, (t) + 1); \
  QH_SHA1_ROUND(f, d, e, a, b, c, (t) + 2); \
  QH_SHA1_ROUND(f, c, d, e, a, b, (t) + 3); \
  NEXT((t) / 4)

}  // namespace

void internal::SHA1TransformPortable(uint32_t state[5], const uint8_t* p, size_t blocks) {
  // BlockUpdate may pass zero blocks, and Expand would read 64 bytes from p regardless.
  if (!blocks) return;
  // ExpandStep stores with aligned writes; a row is 320 bytes, so the second row is aligned as
  // well.
  alignas(16) uint32_t buffers[2][80];
  Expand(p, buffers[0]);
  for (size_t n = 0; n < blocks; ++n, p += 64) {
    // The buffers trade places: block 0 reads the first and fills the second, which block 1 then
    // reads.
    const uint32_t* wk = buffers[n & 1];
    uint32_t* nextWk = buffers[(n + 1) & 1];
    // The next block's schedule is worked into the rounds of this one;
    // after the last block it recomputes this block's, unused.
    const uint8_t* nextP = n + 1 < blocks ? p + 64 : p;
    __m128i nw[20];
#define NEXT(i) ExpandStep(nextP, nw, nextWk, i)
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Rounds rotate the roles every 5; groups of 4 rounds interleave one schedule step.
    QH_SHA1_FOUR(QH_SHA1_F1, a, b, c, d, e, 0);
    QH_SHA1_FOUR(QH_SHA1_F1, b, c, d, e, a, 4);
    QH_SHA1_FOUR(QH_SHA1_F1, c, d, e, a, b, 8);
    QH_SHA1_FOUR(QH_SHA1_F1, d, e, a, b, c, 12);
    QH_SHA1_FOUR(QH_SHA1_F1, e, a, b, c, d, 16);
    QH_SHA1_FOUR(QH_SHA1_F2, a, b, c, d, e, 20);
    QH_SHA1_FOUR(QH_SHA1_F2, b, c, d, e, a, 24);
    QH_SHA1_FOUR(QH_SHA1_F2, c, d, e, a, b, 28);
    QH_SHA1_FOUR(QH_SHA1_F2, d, e, a, b, c, 32);
    QH_SHA1_FOUR(QH_SHA1_F2, e, a, b, c, d, 36);
    QH_SHA1_FOUR(QH_SHA1_F3, a, b, c, d, e, 40);
    QH_SHA1_FOUR(QH_SHA1_F3, b, c, d, e, a, 44);
    QH_SHA1_FOUR(QH_SHA1_F3, c, d, e, a, b, 48);
    QH_SHA1_FOUR(QH_SHA1_F3, d, e, a, b, c, 52);
    QH_SHA1_FOUR(QH_SHA1_F3, e, a, b, c, d, 56);
    QH_SHA1_FOUR(QH_SHA1_F2, a, b, c, d, e, 60);
    QH_SHA1_FOUR(QH_SHA1_F2, b, c, d, e, a, 64);
    QH_SHA1_FOUR(QH_SHA1_F2, c, d, e, a, b, 68);
    QH_SHA1_FOUR(QH_SHA1_F2, d, e, a, b, c, 72);
    QH_SHA1_FOUR(QH_SHA1_F2, e, a, b, c, d, 76);
#undef NEXT
    // Eighty rounds are a multiple of five, so each variable is back in its original role here.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef QH_SHA1_F1
#undef QH_SHA1_F2
#undef QH_SHA1_F3
#undef QH_SHA1_ROUND
#undef QH_SHA1_FOUR

namespace {

void Transform(uint32_t state[5], const uint8_t* p, size_t blocks) {
  // The processor is queried only on the first call; the chosen function is kept for later ones.
  static const auto transform = internal::SHA1ShaInstructionsAvailable() ? internal::SHA1TransformShaInstructions
                                                                         : internal::SHA1TransformPortable;
  transform(state, p, blocks);
}

}  // namespace

void SHA1Init(SHA1Context* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->state[4] = 0xc3d2e1f0;
}

void SHA1Update(SHA1Context* context, const void* data, size_t length) {
  internal::BlockUpdate(context, data, length, Transform);
}

void SHA1UpdateString(SHA1Context* context, const char* text) {
  if (text) SHA1Update(context, text, std::strlen(text));
}

void SHA1Final(SHA1Context* context, uint8_t digest[20]) {
  uint8_t bitCount[8];
  // The length must be saved before padding, because the updates below advance count too.
  BigEndian::Store32(bitCount, context->count[1]);
  BigEndian::Store32(bitCount + 4, context->count[0]);
  size_t used = (context->count[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // Pads to 56 bytes modulo 64, so the 8 length bytes complete a block and trigger the last
  // transform. With 3 bytes used it adds 53; with 60 used there is no room for the length, so it
  // adds 60 and spills into a further block.
  SHA1Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  SHA1Update(context, bitCount, 8);
  for (int i = 0; i < 5; ++i) BigEndian::Store32(digest + 4 * i, context->state[i]);
  std::memset(context, 0, sizeof *context);
}

void SHA1(uint8_t digest[20], const void* data, size_t length) {
  SHA1Context context;
  SHA1Init(&context);
  SHA1Update(&context, data, length);
  SHA1Final(&context, digest);
}

void SHA1String(uint8_t digest[20], const char* text) { SHA1(digest, text ? text : "", text ? std::strlen(text) : 0); }

}  // namespace Corvanta::Hash
