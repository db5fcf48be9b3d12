/*
 * Turns file names into the numbers that place and identify them. The table-driven hashes fold to
 * upper case and walk the name up to its NUL, mixing in one table segment per hash type. The
 * lookup3 hashes first copy a lower-cased, length-capped name to the stack, so names that differ
 * only past the cap share a key.
 */
#include "archive/cipher/NameHash.h"

#include <cstring>

#include "archive/cipher/ScrambleConstants.h"
#include "base/hash/Jenkins.h"
#include "base/string/Search.h"

namespace {

using namespace System_Ulvik::Scramble;

constexpr uint8_t Normalize(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  if (c == '/') return '\\';
  return c;
}

constexpr size_t kSignatureNameLimit = 247;

// Folds letters the opposite way to Normalize. The hashed bytes differ, so swapping the two
// changes every key that contains a letter.
char Fold(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '/' ? '\\' : c;
}

uint64_t JenkinsOf(const char* bytes, size_t length) {
  uint32_t primary = 2;
  uint32_t secondary = 1;
  Corvanta::Hash::Lookup3(bytes, length, &primary, &secondary);
  return (static_cast<uint64_t>(secondary) << 32) | primary;
}

}  // namespace

uint32_t HashName(const char* name, uint32_t type) {
  uint32_t h = kHashSeed;
  uint32_t a = kCipherSeed;
  // Keeps the segment within 0 to 3, away from the cipher's segment 4.
  const uint32_t segment = type & 3u;
  for (const auto* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
    const uint8_t c = Normalize(*p);
    h = (h + a) ^ Value(segment, c);
    // Uses the h just computed, so these two steps cannot trade places.
    a = c + h + a * kMultiplier + kAddend;
  }
  return h;
}

NameHashes HashNameForTable(const char* name) {
  uint32_t h0 = kHashSeed, h1 = kHashSeed, h2 = kHashSeed;
  uint32_t a0 = kCipherSeed, a1 = kCipherSeed, a2 = kCipherSeed;
  for (const auto* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
    const uint8_t c = Normalize(*p);
    h0 = (h0 + a0) ^ Value(kHashTableIndex, c);
    h1 = (h1 + a1) ^ Value(kHashNameCheck1, c);
    h2 = (h2 + a2) ^ Value(kHashNameCheck2, c);
    a0 = c + h0 + a0 * kMultiplier + kAddend;
    a1 = c + h1 + a1 * kMultiplier + kAddend;
    a2 = c + h2 + a2 * kMultiplier + kAddend;
  }
  return {h0, h1, h2};
}

uint64_t HashNameKey(const char* name) {
  return (static_cast<uint64_t>(HashName(name, kHashNameCheck2)) << 32) | HashName(name, kHashNameCheck1);
}

uint64_t HashNameJenkins(const char* name) {
  char copy[kJenkinsNameLimit];
  size_t length = 0;
  if (name != nullptr) {
    for (; length < kJenkinsNameLimit && name[length] != 0; ++length) copy[length] = Fold(name[length]);
  }
  return JenkinsOf(copy, length);
}

bool SameFoldedName(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (Fold(*a) != Fold(*b)) return false;
  // True only if both names ended together: "ab" against "abc" compares 0 with 'c'.
  return *a == *b;
}

uint64_t MakeSignatureKey(const char* name) {
  char copy[kSignatureNameLimit];
  size_t length = 0;
  if (name != nullptr) {
    for (; length < kSignatureNameLimit && name[length] != 0; ++length)
      copy[length] = Corvanta::String::LowerAscii(name[length]);
  }
  const uint64_t hash = JenkinsOf(copy, length);
  // Setting the low six bits rules out a zero key; hashes that differ only there become one key.
  return (hash & 0xFFFFFFFF00000000ull) | (static_cast<uint32_t>(hash) | 0x3Fu);
}
