/*
 * XORs a Salsa20 keystream over a buffer in place, so the same call both encrypts and decrypts.
 * The sixteen state words hold constants at 0, 5, 10 and 15, the key at 1-4 and 11-14, the nonce
 * at 6-7 and a 64-bit block counter at 8-9. SetKey and SetNonce fill separate words, so their
 * order is free, but both must run before Process. Process works through the buffer with the
 * widest block routine the CPU offers, then narrower ones, and moves the counter on after each
 * batch. ProcessAt derives the counter from a byte offset instead.
 */
#include "kavo/encoding/Salsa20.h"

#include <cstdlib>
#include <cstring>

namespace kavo {
namespace {

// Assembles the word from bytes, least significant first, whatever the host order: 01 02 03 04
// gives 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The double round over any type with wrapping 32-bit lanes: scalars for a
// single block, vectors for several blocks side by side.
template <typename V>
inline void DoubleRounds(V* x) {
  // Each step reads the word changed by the step before it, so the four steps cannot be reordered.
  // The two shifts of a pair add up to 32, which makes them a left rotation.
  auto qr = [](V& a, V& b, V& c, V& d) {
    V t;
    t = a + d;
    b ^= (t << 7) | (t >> 25);
    t = b + a;
    c ^= (t << 9) | (t >> 23);
    t = c + b;
    d ^= (t << 13) | (t >> 19);
    t = d + c;
    a ^= (t << 18) | (t >> 14);
  };
  // Each pass is one column round and one row round, so ten passes make the 20 rounds.
  for (int i = 0; i < 10; ++i) {
    qr(x[0], x[4], x[8], x[12]);
    qr(x[5], x[9], x[13], x[1]);
    qr(x[10], x[14], x[2], x[6]);
    qr(x[15], x[3], x[7], x[11]);
    // The row half: the same quarter round over consecutive words, again starting from the
    // diagonal word of each row.
    qr(x[0], x[1], x[2], x[3]);
    qr(x[5], x[6], x[7], x[4]);
    qr(x[10], x[11], x[8], x[9]);
    qr(x[15], x[12], x[13], x[14]);
  }
}

void Block(const uint32_t* s, uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  DoubleRounds(x);
  // Adding the input state back in keeps the rounds from simply being run backwards from the
  // output. The bytes are written least significant first on any host.
  for (int i = 0; i < 16; ++i) {
    uint32_t v = x[i] + s[i];
    out[4 * i] = uint8_t(v), out[4 * i + 1] = uint8_t(v >> 8);
    out[4 * i + 2] = uint8_t(v >> 16), out[4 * i + 3] = uint8_t(v >> 24);
  }
}

// XORs the keystream of `lanes` consecutive blocks into `buf` (lanes * 64
// bytes), one block per vector lane. Little-endian hosts only, which the
// build targets; the scalar path serves the tail.
#define QH_SALSA_WIDE(NAME, LANES, ATTR)                                                                \
  ATTR void NAME(const uint32_t* s, uint8_t* buf) {                                                     \
    typedef uint32_t V __attribute__((vector_size(4 * LANES)));                                         \
    V x[16], in[16];                                                                                    \
    for (int i = 0; i < 16; ++i) in[i] = V{} + s[i];                                                    \
    uint64_t c0 = uint64_t{s[9]} << 32 | s[8];                                                          \
    for (int l = 0; l < LANES; ++l) {                                                                   \
      uint64_t c = c0 + uint64_t(l);                                                                    \
      in[8][l] = uint32_t(c);                                                                           \
      in[9][l] = uint32_t(c >> 32);                                                                     \
    }                                                                                                   \
    for (int i = 0; i < 16; ++i) x[i] = in[i];                                                          \
    DoubleRoundsWide(x);                                                                                \
    alignas(64) uint32_t ks[16][LANES];                                                                 \
    for (int i = 0; i < 16; ++i) {                                                                      \
      V v = x[i] + in[i];                                                                               \
      std::memcpy(ks[i], &v, sizeof v);                                                                 \
    }                                                                                                   \
    for (int l = 0; l < LANES; ++l) {                                                                   \
      uint64_t block[8];                                                                                \
      for (int i = 0; i < 8; ++i) block[i] = uint64_t(ks[2 * i][l]) | uint64_t(ks[2 * i + 1][l]) << 32; \
      uint8_t* b = buf + 64 * l;                                                                        \
      for (int i = 0; i < 8; ++i) {                                                                     \
        uint64_t w;                                                                                     \
        std::memcpy(&w, b + 8 * i, 8);                                                                  \
        w ^= block[i];                                                                                  \
        std::memcpy(b + 8 * i, &w, 8);                                                                  \
      }                                                                                                 \
    }                                                                                                   \
  }

// The vector variants repeat the round code so that each is compiled for its
// own instruction set.
#define DoubleRoundsWide(x)              \
  do {                                   \
    for (int r = 0; r < 10; ++r) {       \
      QH_QR(x[0], x[4], x[8], x[12]);    \
      QH_QR(x[5], x[9], x[13], x[1]);    \
      QH_QR(x[10], x[14], x[2], x[6]);   \
      QH_QR(x[15], x[3], x[7], x[11]);   \
      QH_QR(x[0], x[1], x[2], x[3]);     \
      QH_QR(x[5], x[6], x[7], x[4]);     \
      QH_QR(x[10], x[11], x[8], x[9]);   \
      QH_QR(x[15], x[12], x[13], x[14]); \
    }                                    \
  } while (0)
// Arguments are expanded several times and assigned to, so pass plain lvalues without side
// effects. Being defined after DoubleRoundsWide is fine, because macros expand only where
// QH_SALSA_WIDE is instantiated below.
#define QH_QR(a, b, c, d)         \
  do {                            \
    auto t_ = a + d;              \
    b ^= (t_ << 7) | (t_ >> 25);  \
    t_ = b + a;                   \
    c ^= (t_ << 9) | (t_ >> 23);  \
    t_ = c + b;                   \
    d ^= (t_ << 13) | (t_ >> 19); \
    t_ = d + c;                   \
    a ^= (t_ << 18) | (t_ >> 14); \
  } while (0)

// The empty attribute compiles this variant for the baseline instruction set, so it needs no CPU
// check. The AVX2 and AVX-512 variants may be called only after the matching check has passed.
QH_SALSA_WIDE(Blocks4, 4, )
#if defined(__x86_64__)
QH_SALSA_WIDE(Blocks8Avx2, 8, __attribute__((target("avx2"))))
QH_SALSA_WIDE(Blocks16Avx512, 16, __attribute__((target("avx512f"))))
bool HasAvx2() {
  // The static local runs the CPU query once and keeps the answer for later calls.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}
#endif

// Joins the two counter words so that a carry reaches the high one: with s[8] = 0xFFFFFFFF and
// s[9] = 0, adding 4 blocks gives s[8] = 3 and s[9] = 1.
void AdvanceCounter(uint32_t* s, uint64_t blocks) {
  uint64_t c = (uint64_t{s[9]} << 32 | s[8]) + blocks;
  s[8] = uint32_t(c);
  s[9] = uint32_t(c >> 32);
}

}  // namespace

// Accepts 256 or 128 bits and aborts the process on anything else. Nonce and counter words are
// left as they were.
void Salsa20::SetKey(const uint8_t* key, unsigned bits) {
  static const uint8_t sigma[] = "expand 32-byte k";
  static const uint8_t tau[] = "expand 16-byte k";
  const uint8_t* c;
  const uint8_t* k2;
  if (bits == 256) {
    c = sigma;
    k2 = key + 16;
  } else if (bits == 128) {
    c = tau;
    // A 16-byte key fills both key halves; the different constant keeps it apart from a 32-byte
    // key made of the same half twice.
    k2 = key;
  } else {
    std::abort();
  }
  state_[0] = Load32(c);
  state_[5] = Load32(c + 4);
  state_[10] = Load32(c + 8);
  state_[15] = Load32(c + 12);
  for (int i = 0; i < 4; ++i) {
    state_[1 + i] = Load32(key + 4 * i);
    state_[11 + i] = Load32(k2 + 4 * i);
  }
}

// The counter is in 64-byte blocks, not bytes: a value of 1 starts at keystream byte 64.
void Salsa20::SetNonce(const uint8_t nonce[8], uint64_t counter) {
  state_[6] = Load32(nonce);
  state_[7] = Load32(nonce + 4);
  state_[8] = uint32_t(counter);
  state_[9] = uint32_t(counter >> 32);
}

// Every call starts on a block boundary, and the unused tail of a partial last block is lost.
// After a call with 100 bytes the next one continues at keystream byte 128, so a stream cut into
// pieces needs multiples of 64 for all but the last. With both extensions present, 1900 bytes run
// as 1024 + 512 + 256 + 64 + 44.
void Salsa20::Process(uint8_t* buffer, size_t length) {
#if defined(__x86_64__)
  if (HasAvx512()) {
    while (length >= 1024) {
      Blocks16Avx512(state_, buffer);
      AdvanceCounter(state_, 16);
      buffer += 1024;
      length -= 1024;
    }
  }
  if (HasAvx2()) {
    while (length >= 512) {
      Blocks8Avx2(state_, buffer);
      AdvanceCounter(state_, 8);
      buffer += 512;
      length -= 512;
    }
  }
#endif
  while (length >= 256) {
    Blocks4(state_, buffer);
    AdvanceCounter(state_, 4);
    buffer += 256;
    length -= 256;
  }
  uint8_t ks[64];
  while (length) {
    Block(state_, ks);
    AdvanceCounter(state_, 1);
    size_t n = length < 64 ? length : 64;
    // A short last block uses just the first n keystream bytes.
    for (size_t i = 0; i < n; ++i) buffer[i] ^= ks[i];
    buffer += n;
    length -= n;
  }
}

// Overwrites the counter, including any start value given to SetNonce. For offset 100 the counter
// becomes 1 and lead 36, so up to 28 bytes go through the scratch block.
void Salsa20::ProcessAt(uint8_t* buffer, uint64_t offset, size_t length) {
  state_[8] = uint32_t(offset / 64);
  state_[9] = uint32_t((offset / 64) >> 32);
  size_t lead = offset % 64;
  if (lead && length) {
    // Line the keystream up through a scratch block so that the rest runs in place.
    uint8_t scratch[64] = {};
    size_t n = 64 - lead < length ? 64 - lead : length;
    std::memcpy(scratch + lead, buffer, n);
    // Processing all 64 bytes moves the counter to the next block, which is where the remaining
    // data begins.
    Process(scratch, 64);
    std::memcpy(buffer, scratch + lead, n);
    buffer += n;
    length -= n;
  }
  Process(buffer, length);
}

}  // namespace kavo
