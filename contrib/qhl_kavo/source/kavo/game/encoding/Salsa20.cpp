#include "kavo/encoding/Salsa20.h"

#include <cstdlib>
#include <cstring>

#include "base/string/LittleEndian.h"
#include "kavo/game/encoding/internal/Salsa20Paths.h"

namespace kavo {
namespace encoding {
namespace {

using Corvanta::LittleEndian::Load32;

// XORs one block of keystream into the first n (<= 64) bytes of buf.
void XorBlock(const uint32_t* s, uint8_t* buf, size_t n) {
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  QH_SALSA20_DOUBLE_ROUNDS(x);
  uint8_t ks[64];
  for (int i = 0; i < 16; ++i) {
    uint32_t v = x[i] + s[i];
    ks[4 * i] = uint8_t(v), ks[4 * i + 1] = uint8_t(v >> 8);
    ks[4 * i + 2] = uint8_t(v >> 16), ks[4 * i + 3] = uint8_t(v >> 24);
  }
  for (size_t i = 0; i < n; ++i) buf[i] ^= ks[i];
}

// Four consecutive blocks, one per lane of the compiler's vectors of the
// processor's baseline (two SSE2 registers' worth on x86-64). Little-endian
// hosts only, which the build targets.
void XorFourBlocks(const uint32_t* s, uint8_t* buf) {
  typedef uint32_t V __attribute__((vector_size(16)));
  V x[16], in[16];
  for (int i = 0; i < 16; ++i) in[i] = V{} + s[i];
  uint64_t c0 = Salsa20Counter(s);
  for (int l = 0; l < 4; ++l) {
    in[8][l] = uint32_t(c0 + uint64_t(l));
    in[9][l] = uint32_t((c0 + uint64_t(l)) >> 32);
  }
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  QH_SALSA20_DOUBLE_ROUNDS(x);
  alignas(16) uint32_t ks[16][4];
  for (int i = 0; i < 16; ++i) {
    V v = x[i] + in[i];
    std::memcpy(ks[i], &v, sizeof v);
  }
  for (int l = 0; l < 4; ++l) {
    uint8_t* b = buf + 64 * l;
    for (int i = 0; i < 8; ++i) {
      uint64_t w;
      std::memcpy(&w, b + 8 * i, 8);
      w ^= uint64_t(ks[2 * i][l]) | uint64_t(ks[2 * i + 1][l]) << 32;
      std::memcpy(b + 8 * i, &w, 8);
    }
  }
}

}  // namespace

void Salsa20XorPortable(uint32_t* s, uint8_t* buf, size_t length) {
  for (; length >= 256; length -= 256, buf += 256) {
    XorFourBlocks(s, buf);
    SetSalsa20Counter(s, Salsa20Counter(s) + 4);
  }
  while (length) {
    size_t n = length < 64 ? length : 64;
    XorBlock(s, buf, n);
    SetSalsa20Counter(s, Salsa20Counter(s) + 1);
    buf += n;
    length -= n;
  }
}

}  // namespace encoding

Salsa20::Salsa20() {
  static const Path widest = Runs(Path::kAvx512) ? Path::kAvx512 : Runs(Path::kAvx2) ? Path::kAvx2 : Path::kPortable;
  path_ = widest;
}

Salsa20::Salsa20(Path path) : path_(path) {
  if (!Runs(path)) std::abort();
}

bool Salsa20::Runs(Path path) {
  switch (path) {
    case Path::kPortable:
      return true;
#if defined(__x86_64__)
    case Path::kAvx2: {
      static const bool has = __builtin_cpu_supports("avx2");
      return has;
    }
    case Path::kAvx512: {
      // What is left of a buffer after the 16-block steps goes the AVX2 way.
      static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
      return has;
    }
#endif
    default:
      return false;
  }
}

const char* Salsa20::PathName(Path path) {
  switch (path) {
    case Path::kPortable:
      return "portable";
    case Path::kAvx2:
      return "AVX2";
    case Path::kAvx512:
      return "AVX-512";
  }
  return "?";
}

void Salsa20::SetKey(const uint8_t* key, unsigned bits) {
  using encoding::Load32;
  static const uint8_t sigma[] = "expand 32-byte k";
  static const uint8_t tau[] = "expand 16-byte k";
  const uint8_t* c;
  const uint8_t* k2;
  if (bits == 256) {
    c = sigma;
    k2 = key + 16;
  } else if (bits == 128) {
    c = tau;
    k2 = key;
  } else {
    std::abort();
  }
  state_[0] = Load32(c);
  state_[5] = Load32(c + 4);
  state_[10] = Load32(c + 8);
  state_[15] = Load32(c + 12);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    state_[1 + i] = Load32(key + 4 * i);
    state_[11 + i] = Load32(k2 + 4 * i);
  }
}

void Salsa20::SetNonce(const uint8_t nonce[8], uint64_t counter) {
  state_[6] = encoding::Load32(nonce);
  state_[7] = encoding::Load32(nonce + 4);
  encoding::SetSalsa20Counter(state_, counter);
}

void Salsa20::Process(uint8_t* buffer, size_t length) {
  switch (path_) {
#if defined(__x86_64__)
    case Path::kAvx512:
      return encoding::Salsa20XorAvx512(state_, buffer, length);
    case Path::kAvx2:
      return encoding::Salsa20XorAvx2(state_, buffer, length);
#endif
    default:
      return encoding::Salsa20XorPortable(state_, buffer, length);
  }
}

void Salsa20::ProcessAt(uint8_t* buffer, uint64_t offset, size_t length) {
  encoding::SetSalsa20Counter(state_, offset / 64);
  size_t lead = offset % 64;
#if defined(__x86_64__)
  if (path_ != Path::kPortable && length && length <= 64 - lead) {
    return encoding::Salsa20XorInBlockAvx2(state_, buffer, lead, length);
  }
#endif
  if (lead && length) {
    // Line the keystream up through a scratch buffer, the bytes at `lead`, so
    // that the rest starts on a block and runs in place. Up to one group of
    // the AVX2 path goes this way: a short span off a block boundary costs one
    // pass, not one for its first block and another for the rest.
    uint8_t scratch[512];
    size_t n = sizeof scratch - lead < length ? sizeof scratch - lead : length;
    std::memset(scratch, 0, lead);
    std::memcpy(scratch + lead, buffer, n);
    Process(scratch, lead + n);
    std::memcpy(buffer, scratch + lead, n);
    buffer += n;
    length -= n;
  }
  Process(buffer, length);
}

}  // namespace kavo
