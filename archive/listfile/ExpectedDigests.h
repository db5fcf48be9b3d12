#pragma once

#include <cstdint>
#include <vector>

// Expected 16-byte digests of an archive's files by lower-cased name, in an
// open-addressing table with linear probing; key 0 marks an empty slot.
struct ExpectedDigestMap {
  struct Slot {
    uint64_t key = 0;
    uint8_t digest[16] = {};
  };
  std::vector<Slot> slots;  // capacity: a power of two, or empty
  uint32_t count = 0;
};

void SetExpectedDigest(ExpectedDigestMap* map, const char* name, const uint8_t digest[16]);
bool GetExpectedDigest(const ExpectedDigestMap* map, const char* name, uint8_t digest[16]);
bool RemoveExpectedDigest(ExpectedDigestMap* map, const char* name, uint8_t digest[16]);
void FreeExpectedDigests(ExpectedDigestMap* map);
// ASCII lower case, in place.
void LowerCaseInPlace(char* text);
