#pragma once

#include <cstddef>
#include <cstdint>

// The lookup3 hash family. Index and data files of the local storage store its
// values, so results must stay bit-identical to the public reference.

namespace kavo {

uint32_t HashWord(const uint32_t* words, size_t count, uint32_t initial);
void HashWord2(const uint32_t* words, size_t count, uint32_t* pc, uint32_t* pb);
uint32_t HashLittle(const void* bytes, size_t length, uint32_t initial);
void HashLittle2(const void* bytes, size_t length, uint32_t* pc, uint32_t* pb);
uint32_t HashBig(const void* bytes, size_t length, uint32_t initial);

}  // namespace kavo
