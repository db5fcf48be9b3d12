#include "base/hash/SHA1.h"

#include <cstring>

namespace Corvanta::Hash {
namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The message schedule lives in a 16-word ring; rounds are unrolled so the
// variable rotation turns into register renaming.
#define QH_SHA1_W(t) (w[(t) & 15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define QH_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QH_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define QH_SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define QH_SHA1_ROUND(f, k, a, b, c, d, e, x) \
    e += Rotl(a, 5) + f(b, c, d) + (k) + (x); \
    b = Rotl(b, 30)

#define QH_SHA1_FIVE(f, k, t, x)                 \
    QH_SHA1_ROUND(f, k, a, b, c, d, e, x(t));     \
    QH_SHA1_ROUND(f, k, e, a, b, c, d, x(t + 1)); \
    QH_SHA1_ROUND(f, k, d, e, a, b, c, x(t + 2)); \
    QH_SHA1_ROUND(f, k, c, d, e, a, b, x(t + 3)); \
    QH_SHA1_ROUND(f, k, b, c, d, e, a, x(t + 4))

#define QH_SHA1_LOAD(t) (w[t] = LoadBe32(p + 4 * (t)))
#define QH_SHA1_FIRST(t) ((t) < 16 ? QH_SHA1_LOAD((t) & 15) : QH_SHA1_W(t))

void Transform(uint32_t state[5], const uint8_t* p, size_t blocks) {
    constexpr uint32_t k1 = 0x5a827999, k2 = 0x6ed9eba1, k3 = 0x8f1bbcdc, k4 = 0xca62c1d6;
    for (; blocks; --blocks, p += 64) {
        uint32_t w[16];
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        QH_SHA1_FIVE(QH_SHA1_F1, k1, 0, QH_SHA1_FIRST);
        QH_SHA1_FIVE(QH_SHA1_F1, k1, 5, QH_SHA1_FIRST);
        QH_SHA1_FIVE(QH_SHA1_F1, k1, 10, QH_SHA1_FIRST);
        QH_SHA1_FIVE(QH_SHA1_F1, k1, 15, QH_SHA1_FIRST);
        QH_SHA1_FIVE(QH_SHA1_F2, k2, 20, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k2, 25, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k2, 30, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k2, 35, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F3, k3, 40, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F3, k3, 45, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F3, k3, 50, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F3, k3, 55, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k4, 60, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k4, 65, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k4, 70, QH_SHA1_W);
        QH_SHA1_FIVE(QH_SHA1_F2, k4, 75, QH_SHA1_W);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef QH_SHA1_W
#undef QH_SHA1_F1
#undef QH_SHA1_F2
#undef QH_SHA1_F3
#undef QH_SHA1_ROUND
#undef QH_SHA1_FIVE
#undef QH_SHA1_LOAD
#undef QH_SHA1_FIRST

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
    if (length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t used = (context->count[0] >> 3) & 63;
    uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + (uint64_t(length) << 3);
    context->count[0] = uint32_t(bits);
    context->count[1] = uint32_t(bits >> 32);

    if (used) {
        size_t take = 64 - used;
        if (length < take) {
            std::memcpy(context->buffer + used, p, length);
            return;
        }
        std::memcpy(context->buffer + used, p, take);
        Transform(context->state, context->buffer, 1);
        p += take;
        length -= take;
    }
    Transform(context->state, p, length / 64);
    p += length & ~size_t{63};
    std::memcpy(context->buffer, p, length & 63);
}

void SHA1UpdateString(SHA1Context* context, const char* text) {
    if (text) SHA1Update(context, text, std::strlen(text));
}

void SHA1Final(SHA1Context* context, uint8_t digest[20]) {
    uint8_t bitCount[8];
    StoreBe32(bitCount, context->count[1]);
    StoreBe32(bitCount + 4, context->count[0]);
    size_t used = (context->count[0] >> 3) & 63;
    static const uint8_t kPadding[64] = {0x80};
    SHA1Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    SHA1Update(context, bitCount, 8);
    for (int i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, context->state[i]);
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
