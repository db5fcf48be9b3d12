#pragma once

#include <cstddef>
#include <cstdint>

// FNV-1 and FNV-1a. Bytes are taken as unsigned; a null text or null data
// yields the offset basis, or the given seed, unchanged.
namespace Corvanta::Hash {

inline constexpr uint32_t kFnv32OffsetBasis = 0x811c9dc5;
inline constexpr uint32_t kFnv32Prime = 16777619;
inline constexpr uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3;

uint32_t Fnv1a32(const char* text);
uint32_t Fnv1a32(const void* data, size_t length);
uint32_t Fnv1a32Seeded(const char* text, uint32_t seed);
uint32_t Fnv1a32Seeded(const void* data, size_t length, uint32_t seed);
// Over the bytes with a-z upper-cased, whatever the locale.
uint32_t Fnv1a32Upper(const char* text);
uint32_t Fnv1a32Upper(const void* data, size_t length);
// FNV-1: multiply, then XOR.
uint32_t Fnv1_32Seeded(const char* text, uint32_t seed);
uint32_t Fnv1_32Seeded(const void* data, size_t length, uint32_t seed);

uint64_t Fnv1a64(const char* text);
uint64_t Fnv1a64(const void* data, size_t length);
uint64_t Fnv1a64Seeded(const char* text, uint64_t seed);
uint64_t Fnv1a64Seeded(const void* data, size_t length, uint64_t seed);
// Over the bytes with a-z upper-cased, whatever the locale.
uint64_t Fnv1a64Upper(const char* text, size_t length);
uint64_t Fnv1a64Upper(const char* text);

}  // namespace Corvanta::Hash
