#include "kavo/Lookup3.h"

#include "base/hash/Jenkins.h"

// The base runtime owns the lookup3 implementation; these are the names the
// content library's file formats are written against.

namespace kavo {

uint32_t HashWord(const uint32_t* words, size_t count, uint32_t initial) {
  return Corvanta::Hash::HashWord(words, count, initial);
}

void HashWord2(const uint32_t* words, size_t count, uint32_t* pc, uint32_t* pb) {
  Corvanta::Hash::HashWord2(words, count, pc, pb);
}

uint32_t HashLittle(const void* bytes, size_t length, uint32_t initial) {
  return Corvanta::Hash::HashLittle(bytes, length, initial);
}

void HashLittle2(const void* bytes, size_t length, uint32_t* pc, uint32_t* pb) {
  Corvanta::Hash::Lookup3(bytes, length, pc, pb);
}

uint32_t HashBig(const void* bytes, size_t length, uint32_t initial) {
  return Corvanta::Hash::HashBig(bytes, length, initial);
}

}  // namespace kavo
