#include "base/hash/internal/SHA1Transform.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace Corvanta::Hash::internal {
namespace {

#define QH_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One group of four rounds. The message words of group g come from the four before it; the E input
// is derived from the A of the previous group (sha1nexte), except in the first group, where it is the
// saved E itself. The round function index must be an immediate, hence the template.
template <int G>
QH_SHA_TARGET inline void Group(__m128i& abcd, __m128i& previous, __m128i m[4], const __m128i& e0, const uint8_t* p,
                                const __m128i& byteSwap) {
  __m128i message;
  if constexpr (G < 4) {
    message = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * G)), byteSwap);
  } else {
    message = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[(G - 4) & 3], m[(G - 3) & 3]), m[(G - 2) & 3]),
                                 m[(G - 1) & 3]);
  }
  m[G & 3] = message;
  __m128i e = G == 0 ? _mm_add_epi32(e0, message) : _mm_sha1nexte_epu32(previous, message);
  previous = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
}

template <size_t... G>
QH_SHA_TARGET inline void Block(__m128i& abcd, __m128i& e0, const uint8_t* p, const __m128i& byteSwap,
                                std::index_sequence<G...>) {
  const __m128i savedAbcd = abcd;
  __m128i previous = abcd;
  __m128i m[4];
  (Group<int(G)>(abcd, previous, m, e0, p, byteSwap), ...);
  // E after the last group is the A of four rounds before the end, rotated, plus the saved E.
  e0 = _mm_sha1nexte_epu32(previous, e0);
  abcd = _mm_add_epi32(abcd, savedAbcd);
}

}  // namespace

QH_SHA_TARGET void SHA1TransformShaInstructions(uint32_t state[5], const uint8_t* p, size_t blocks) {
  if (!blocks) return;
  // The instructions keep A in the top lane and the message words big-endian, first word on top.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (size_t n = 0; n < blocks; ++n, p += 64) Block(abcd, e0, p, byteSwap, std::make_index_sequence<20>());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#undef QH_SHA_TARGET

bool SHA1ShaInstructionsAvailable() {
  // Asked of cpuid itself: clang 14's __builtin_cpu_supports knows no "sha".
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
  }();
  return available;
}

}  // namespace Corvanta::Hash::internal

#else

namespace Corvanta::Hash::internal {
void SHA1TransformShaInstructions(uint32_t state[5], const uint8_t* p, size_t blocks) {
  SHA1TransformPortable(state, p, blocks);
}
bool SHA1ShaInstructionsAvailable() { return false; }
}  // namespace Corvanta::Hash::internal

#endif
