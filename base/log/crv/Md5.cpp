/*
 * Computes MD5 digests in streaming form. MD5Init sets the starting state, MD5Update may then be
 * called repeatedly and runs each full 64-byte block through Transform, and MD5Final pads, adds
 * the length and writes the digest. Bytes short of a block wait in the context, whose bit count
 * also tells how many are waiting. MD5Final zeroes the context, so it needs MD5Init before another
 * use.
 */
#include "base/log/crv/Md5.h"

#include <cstring>

namespace crv {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Needs n from 1 to 31, as shifting a 32-bit value by 32 is undefined; kShift stays within 4 to
// 23.
uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void Transform(MD5Context* ctx, const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Building words byte by byte, lowest first, gives the same result on any machine and
        // needs no alignment: 01 02 03 04 becomes 0x04030201.
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    }
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Step 16 takes word 81 % 16 = 1 and step 17 word 6; each run of 16 steps uses every
            // word once.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the earlier state, not replacing it, chains this block to those before it.
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
}

}  // namespace

void MD5Init(MD5Context* context) {
    context->count_low = 0;
    context->count_high = 0;
    context->a = 0x67452301;
    context->b = 0xefcdab89;
    context->c = 0x98badcfe;
    context->d = 0x10325476;
    memset(context->block, 0, sizeof(context->block));
}

void MD5Update(MD5Context* context, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Must be read before the count changes. After 70 bytes the count is 560 bits, and 560 >> 3 &
    // 63 gives 6 waiting bytes.
    size_t used = (context->count_low >> 3) & 63;
    // The 64-bit sum carries from the low half of the count into the high half.
    uint64_t bits = (uint64_t(context->count_high) << 32 | context->count_low) + uint64_t(length) * 8;
    context->count_low = static_cast<uint32_t>(bits);
    context->count_high = static_cast<uint32_t>(bits >> 32);
    if (used != 0) {
        size_t take = 64 - used;
        if (length < take) {
            memcpy(context->block + used, bytes, length);
            return;
        }
        memcpy(context->block + used, bytes, take);
        Transform(context, context->block);
        bytes += take;
        length -= take;
    }
    while (length >= 64) {
        Transform(context, bytes);
        bytes += 64;
        length -= 64;
    }
    // The buffer holds no waiting bytes here, so the rest, fewer than 64 bytes, goes to its start.
    memcpy(context->block, bytes, length);
}

void MD5UpdateString(MD5Context* context, const char* text) {
    if (text != nullptr)
        MD5Update(context, text, strlen(text));
}

void MD5Final(MD5Context* context, uint8_t digest[kMD5DigestSize]) {
    uint8_t length_bytes[8];
    // The length is saved first, because the padding also passes through MD5Update and raises the
    // count.
    for (int i = 0; i < 4; ++i) {
        length_bytes[i] = static_cast<uint8_t>(context->count_low >> (8 * i));
        length_bytes[4 + i] = static_cast<uint8_t>(context->count_high >> (8 * i));
    }
    size_t used = (context->count_low >> 3) & 63;
    static constexpr uint8_t kPadding[64] = {0x80};
    // Pads to 8 bytes short of a block boundary: 3 bytes get 53, while 60 get 60 and spill into
    // another block. The most is 64, at 56 bytes, which is the size of kPadding.
    MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    MD5Update(context, length_bytes, 8);
    const uint32_t words[4] = {context->a, context->b, context->c, context->d};
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 4; ++i)
            digest[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
    }
    memset(context, 0, sizeof(*context));
}

void MD5(uint8_t digest[kMD5DigestSize], const void* data, size_t length) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(&context, digest);
}

void MD5(uint8_t digest[kMD5DigestSize], const char* text) {
    MD5Context context;
    MD5Init(&context);
    MD5UpdateString(&context, text);
    MD5Final(&context, digest);
}

}  // namespace crv
