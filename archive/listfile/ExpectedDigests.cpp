/*
 * Maps lower-cased names to 16-byte digests through a 64-bit hash; the names themselves are not
 * kept. Set, get and remove find their slot with Probe, which stops at the key or at the first
 * empty slot. Set therefore grows the table before it fills up, and remove mends the run of slots
 * it breaks.
 */
#include "archive/listfile/ExpectedDigests.h"

#include <cstdio>
#include <cstring>

#include "archive/cipher/NameHash.h"

namespace {

constexpr size_t kMaxKeyName = 247;

// Cuts the name to 247 characters first, so longer names with the same start share a key.
uint64_t KeyOf(const char* name) {
  char lowered[kMaxKeyName + 1];
  std::snprintf(lowered, sizeof lowered, "%s", name);
  LowerCaseInPlace(lowered);
  return MakeSignatureKey(lowered);
}

// Needs a power-of-two size and at least one empty slot, or the search for a missing key would not
// end.
size_t Probe(const ExpectedDigestMap* map, uint64_t key) {
  const size_t mask = map->slots.size() - 1;
  size_t index = static_cast<uint32_t>(key) & mask;
  while (map->slots[index].key != 0 && map->slots[index].key != key) index = (index + 1) & mask;
  return index;
}

void Insert(ExpectedDigestMap* map, uint64_t key, const uint8_t digest[16]) {
  ExpectedDigestMap::Slot& slot = map->slots[Probe(map, key)];
  if (slot.key == 0) {
    slot.key = key;
    ++map->count;
  }
  std::memcpy(slot.digest, digest, 16);
}

void Resize(ExpectedDigestMap* map, size_t capacity) {
  std::vector<ExpectedDigestMap::Slot> old;
  old.swap(map->slots);
  map->slots.assign(capacity, {});
  map->count = 0;
  for (const ExpectedDigestMap::Slot& slot : old)
    if (slot.key != 0) Insert(map, slot.key, slot.digest);
}

}  // namespace

void LowerCaseInPlace(char* text) {
  for (; *text != '\0'; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

void SetExpectedDigest(ExpectedDigestMap* map, const char* name, const uint8_t digest[16]) {
  // Six entries in 8 slots give 24 >= 24, so the next set doubles to 16 first, even if it just
  // replaces a digest.
  if (map->count * 4 >= map->slots.size() * 3) Resize(map, map->slots.empty() ? 8 : map->slots.size() * 2);
  Insert(map, KeyOf(name), digest);
}

bool GetExpectedDigest(const ExpectedDigestMap* map, const char* name, uint8_t digest[16]) {
  if (map == nullptr || map->slots.empty()) return false;
  const ExpectedDigestMap::Slot& slot = map->slots[Probe(map, KeyOf(name))];
  if (slot.key == 0) return false;
  std::memcpy(digest, slot.digest, 16);
  return true;
}

bool RemoveExpectedDigest(ExpectedDigestMap* map, const char* name, uint8_t digest[16]) {
  if (map == nullptr || map->slots.empty()) return false;
  const size_t mask = map->slots.size() - 1;
  size_t index = Probe(map, KeyOf(name));
  if (map->slots[index].key == 0) return false;
  std::memcpy(digest, map->slots[index].digest, 16);
  map->slots[index] = {};
  --map->count;
  // Shrink to a quarter full at most; a resize re-inserts everything.
  if (map->slots.size() > 8 && map->count * 4 < map->slots.size() / 2) {
    // In 16 slots a single entry left gets here (4 < 8); the rebuilt table has no hole to mend.
    Resize(map, map->slots.size() / 2);
    return true;
  }
  // Re-insert the rest of the probe run so that no lookup stops at the hole.
  for (index = (index + 1) & mask; map->slots[index].key != 0; index = (index + 1) & mask) {
    // Emptied before the insert, so the entry can move back as far as the hole.
    const ExpectedDigestMap::Slot moved = map->slots[index];
    map->slots[index] = {};
    --map->count;
    Insert(map, moved.key, moved.digest);
  }
  return true;
}

void FreeExpectedDigests(ExpectedDigestMap* map) {
  map->slots.clear();
  map->count = 0;
}
