/*
 * Computes FNV hashes in 32 and 64 bits over counted data or zero-terminated text. The FNV-1a
 * entry points choose a start value, a prime and a byte fold and hand them to one of two
 * templates; FNV-1 has two loops of its own. The running hash is the whole state, so a result
 * passed as the seed continues that hash.
 */
#include "base/hash/Fnv.h"

#include "base/string/Search.h"

namespace Corvanta::Hash {
namespace {

// The folds return unsigned values, so a byte above 0x7f enters the hash without sign extension.
struct Identity {
  unsigned operator()(unsigned char c) const { return c; }
};
// A-Z only, as the case-insensitive compare folds: texts it calls equal hash
// alike whatever locale is set.
struct Upper {
  unsigned operator()(unsigned char c) const {
    return static_cast<unsigned char>(String::UpperAscii(static_cast<char>(c)));
  }
};

template <typename T, typename Fold>
T Fnv1a(const void* data, size_t length, T seed, T prime, Fold fold) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!p) return seed;
  T h = seed;
  for (size_t i = 0; i < length; ++i) {
    // For "a" from the 32-bit basis, 0x811c9dc5 ^ 0x61 is 0x811c9da4; times the prime, modulo
    // 2^32, that gives 0xe40c292c.
    h ^= fold(p[i]);
    h *= prime;
  }
  return h;
}

// Text forms stop at the terminator instead of measuring it first.
template <typename T, typename Fold>
T Fnv1aText(const char* text, T seed, T prime, Fold fold) {
  if (!text) return seed;
  T h = seed;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h ^= fold(*p);
    h *= prime;
  }
  return h;
}

}  // namespace

uint32_t Fnv1a32(const char* text) { return Fnv1aText(text, kFnv32OffsetBasis, kFnv32Prime, Identity{}); }
uint32_t Fnv1a32(const void* data, size_t length) {
  return Fnv1a(data, length, kFnv32OffsetBasis, kFnv32Prime, Identity{});
}
// The second argument is a seed here, but a length in Fnv1a32(data, length).
uint32_t Fnv1a32Seeded(const char* text, uint32_t seed) { return Fnv1aText(text, seed, kFnv32Prime, Identity{}); }
uint32_t Fnv1a32Seeded(const void* data, size_t length, uint32_t seed) {
  return Fnv1a(data, length, seed, kFnv32Prime, Identity{});
}
uint32_t Fnv1a32Upper(const char* text) { return Fnv1aText(text, kFnv32OffsetBasis, kFnv32Prime, Upper{}); }
uint32_t Fnv1a32Upper(const void* data, size_t length) {
  return Fnv1a(data, length, kFnv32OffsetBasis, kFnv32Prime, Upper{});
}

uint32_t Fnv1_32Seeded(const void* data, size_t length, uint32_t seed) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!p) return seed;
  uint32_t h = seed;
  for (size_t i = 0; i < length; ++i) {
    // The order matters: the basis times the prime is 0x050c5d1f, and XOR with 'a' (0x61) then
    // gives 0x050c5d7e, not the FNV-1a value.
    h *= kFnv32Prime;
    h ^= p[i];
  }
  return h;
}
uint32_t Fnv1_32Seeded(const char* text, uint32_t seed) {
  if (!text) return seed;
  uint32_t h = seed;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h *= kFnv32Prime;
    h ^= *p;
  }
  return h;
}

uint64_t Fnv1a64(const char* text) { return Fnv1aText(text, kFnv64OffsetBasis, kFnv64Prime, Identity{}); }
uint64_t Fnv1a64(const void* data, size_t length) {
  return Fnv1a(data, length, kFnv64OffsetBasis, kFnv64Prime, Identity{});
}
uint64_t Fnv1a64Seeded(const char* text, uint64_t seed) { return Fnv1aText(text, seed, kFnv64Prime, Identity{}); }
uint64_t Fnv1a64Seeded(const void* data, size_t length, uint64_t seed) {
  return Fnv1a(data, length, seed, kFnv64Prime, Identity{});
}
// The length alone ends the hash: "abcdef" with 3 hashes as "ABC".
uint64_t Fnv1a64Upper(const char* text, size_t length) {
  return Fnv1a(text, length, kFnv64OffsetBasis, kFnv64Prime, Upper{});
}
uint64_t Fnv1a64Upper(const char* text) { return Fnv1aText(text, kFnv64OffsetBasis, kFnv64Prime, Upper{}); }

}  // namespace Corvanta::Hash
