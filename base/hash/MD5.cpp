/*
 * Computes MD5 digests, in one call or piece by piece. MD5Init sets the start state, MD5Update
 * feeds input to a block routine that is given Transform for the whole 64-byte blocks, and
 * MD5Final pads, writes the digest and clears the context. They must run in that order on one
 * MD5Context, with any number of updates in between. The one-shot forms run the same three steps
 * on a local context, and the text forms measure the text first.
 */
#include "base/hash/MD5.h"

#include "base/hash/internal/BlockUpdate.h"
#include "base/string/LittleEndian.h"

#include <cstring>

namespace Corvanta::Hash {
namespace {

// n runs from 4 to 23 here; 0 would shift right by 32, which is undefined.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

using LittleEndian::Load32;
using LittleEndian::Store32;

// The round functions in their cheapest equivalent forms; G's two halves
// have no common bits, so they can be added, which the step folds in parallel.
#define QH_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Where a bit of z is 1 the result takes x, where it is 0 it takes y.
#define QH_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define QH_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define QH_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// x + k does not depend on the previous step, so it is added first and only
// f stays on the critical path.
#define QH_MD5_STEP(f, a, b, c, d, x, k, s) \
  a += (x) + (k);                           \
  a += f(b, c, d);                          \
  a = Rotl(a, s) + b

// Processes whole 64-byte blocks. Words are assembled byte by byte, which the
// compiler turns into plain loads, so unaligned input needs no copy.
void Transform(uint32_t state[4], const uint8_t* p, size_t blocks) {
  // The state stays in locals during the loop and is written back once at the end; with blocks at
  // 0 it comes back unchanged.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks; --blocks, p += 64) {
    uint32_t x[16];
    // Words are little-endian: bytes 61 62 63 80 load as 0x80636261.
    for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // No values are moved between steps. The arguments rotate instead, so a, d, c and b are
    // updated in turn, and after four steps the names are back in place. This round takes the
    // words in order.
    QH_MD5_STEP(QH_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    QH_MD5_STEP(QH_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    QH_MD5_STEP(QH_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    QH_MD5_STEP(QH_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    QH_MD5_STEP(QH_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    QH_MD5_STEP(QH_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    QH_MD5_STEP(QH_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    QH_MD5_STEP(QH_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    QH_MD5_STEP(QH_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    QH_MD5_STEP(QH_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    QH_MD5_STEP(QH_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    QH_MD5_STEP(QH_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    QH_MD5_STEP(QH_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    QH_MD5_STEP(QH_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    QH_MD5_STEP(QH_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    QH_MD5_STEP(QH_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Step i, counted from 0 in the round, takes word (5i + 1) mod 16: 1, 6, 11, 0 and so on.
    QH_MD5_STEP(QH_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    QH_MD5_STEP(QH_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    QH_MD5_STEP(QH_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    QH_MD5_STEP(QH_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    QH_MD5_STEP(QH_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    QH_MD5_STEP(QH_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    QH_MD5_STEP(QH_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    QH_MD5_STEP(QH_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    QH_MD5_STEP(QH_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    QH_MD5_STEP(QH_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    QH_MD5_STEP(QH_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    QH_MD5_STEP(QH_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    QH_MD5_STEP(QH_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    QH_MD5_STEP(QH_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    QH_MD5_STEP(QH_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    QH_MD5_STEP(QH_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The word is (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
    QH_MD5_STEP(QH_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    QH_MD5_STEP(QH_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    QH_MD5_STEP(QH_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    QH_MD5_STEP(QH_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    QH_MD5_STEP(QH_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    QH_MD5_STEP(QH_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    QH_MD5_STEP(QH_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    QH_MD5_STEP(QH_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    QH_MD5_STEP(QH_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    QH_MD5_STEP(QH_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    QH_MD5_STEP(QH_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    QH_MD5_STEP(QH_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    QH_MD5_STEP(QH_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    QH_MD5_STEP(QH_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    QH_MD5_STEP(QH_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    QH_MD5_STEP(QH_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The word is 7i mod 16: 0, 7, 14, 5, 12 and so on.
    QH_MD5_STEP(QH_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    QH_MD5_STEP(QH_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    QH_MD5_STEP(QH_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    QH_MD5_STEP(QH_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    QH_MD5_STEP(QH_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    QH_MD5_STEP(QH_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    QH_MD5_STEP(QH_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    QH_MD5_STEP(QH_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    QH_MD5_STEP(QH_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    QH_MD5_STEP(QH_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    QH_MD5_STEP(QH_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    QH_MD5_STEP(QH_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    QH_MD5_STEP(QH_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    QH_MD5_STEP(QH_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    QH_MD5_STEP(QH_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    QH_MD5_STEP(QH_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // The steps alone could be run backwards; adding the values from before the block prevents
    // that and chains each block to the one before it.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef QH_MD5_F
#undef QH_MD5_G
#undef QH_MD5_H
#undef QH_MD5_I
#undef QH_MD5_STEP

}  // namespace

void MD5Init(MD5Context* context) {
  // With the count at 0 no byte of buffer is in use, so buffer needs no clearing.
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5Context* context, const void* data, size_t length) {
  internal::BlockUpdate(context, data, length, Transform);
}

void MD5UpdateString(MD5Context* context, const char* text) {
  if (text) MD5Update(context, text, std::strlen(text));
}

void MD5Final(MD5Context* context, uint8_t digest[16]) {
  uint8_t bitCount[8];
  // Saved before the padding goes through MD5Update, which would count the padding as input. MD5
  // wants the length little-endian, low word first.
  Store32(bitCount, context->count[0]);
  Store32(bitCount + 4, context->count[1]);
  // The count is in bits: 3 bytes stand as 24, and >> 3 gives 3 back. The low word is enough,
  // because 2^32 bits are a whole number of blocks.
  size_t used = (context->count[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // One 0x80 and then zeros run up to place 56 of a block, leaving 8 bytes for the count. 3 used
  // bytes take 53 and 55 take 1; 56 leave no room, so they take 64, the whole array and the
  // largest amount possible.
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes complete the last block, so all input has been through Transform when the state
  // is read.
  MD5Update(context, bitCount, 8);
  for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, context->state[i]);
  // Must follow the writing of the digest. All zeros is not a start state, so the context needs
  // MD5Init before it is used again.
  std::memset(context, 0, sizeof *context);
}

void MD5(uint8_t digest[16], const void* data, size_t length) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, data, length);
  MD5Final(&context, digest);
}

MD5Digest MD5(const void* data, size_t length) {
  MD5Digest digest;
  // MD5Digest holds exactly the 16 bytes that the pointer form writes.
  MD5(digest.data(), data, length);
  return digest;
}

// strlen of null is undefined, so null becomes an empty text with length 0.
void MD5String(uint8_t digest[16], const char* text) { MD5(digest, text ? text : "", text ? std::strlen(text) : 0); }

MD5Digest MD5String(const char* text) {
  MD5Digest digest;
  MD5String(digest.data(), text);
  return digest;
}

}  // namespace Corvanta::Hash
