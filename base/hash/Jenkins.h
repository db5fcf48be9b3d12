#pragma once

#include <cstddef>
#include <cstdint>

// Bob Jenkins's public-domain lookup2 and lookup3 hashes.
namespace Corvanta::Hash {

// lookup2 "hash".
uint32_t Lookup2(const void* data, size_t length, uint32_t seed);
// lookup2 over the bytes with A-Z folded to a-z.
uint32_t Lookup2NoCase(const void* data, size_t length, uint32_t seed);
// lookup2 over strlen bytes; a null text is the empty text.
uint32_t Lookup2String(const char* text, uint32_t seed);

// lookup3 hashword / hashword2 over 32-bit words.
uint32_t HashWord(const uint32_t* words, size_t count, uint32_t seed);
void HashWord2(const uint32_t* words, size_t count, uint32_t* seed1, uint32_t* seed2);
// lookup3 hashlittle; equals HashWord of the same bytes on this little-endian build.
uint32_t HashLittle(const void* data, size_t length, uint32_t seed);
// lookup3 hashlittle2: both 32-bit results, seeded from and written back to first and second.
void Lookup3(const void* data, size_t length, uint32_t* first, uint32_t* second);
// lookup3 hashbig.
uint32_t HashBig(const void* data, size_t length, uint32_t seed);

}  // namespace Corvanta::Hash
