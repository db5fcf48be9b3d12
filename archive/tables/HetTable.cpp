/*
 * Finds block indexes by name hash with open addressing: Probe walks the slots one by one from a
 * start derived from the hash, and both HetInsert and HetLookupHash go through it. A slot holds
 * only a tag byte and a packed index, while the rest of the hash sits in the BET, so a table works
 * only with the BET that was filled beside it. SaveHashEntryTableToBuffer writes header, tags and
 * index array in that order, and LoadHet reads them back.
 */
#include "archive/tables/HetTable.h"

#include <cstring>

#include "archive/cipher/NameHash.h"
#include "archive/format/LittleEndian.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/BitFields.h"

using System_Ulvik::LoadU32;
using System_Ulvik::StoreU32;

namespace {

// Slots for a maximum entry count at the 75 % fill target.
uint64_t SlotsFor(uint32_t maxEntries) { return uint64_t{maxEntries} * 100 / 75; }

uint64_t IndexBytes(const HetTable* het) { return (uint64_t{het->slotCount} * het->indexEntrySize + 7) / 8; }

struct Split {
  uint8_t tag;
  uint64_t hash2;
  uint64_t start;
};

// With width 64, hash 0x0123456789ABCDEF becomes 0x8123456789ABCDEF: tag 0x81, hash2
// 0x23456789ABCDEF. The forced top bit keeps the tag at 0x80 or more, so it can't be mistaken for
// 0, the empty slot. slotCount must not be 0.
Split SplitHash(const HetTable* het, uint64_t hash) {
  const uint64_t h = (hash & het->andMask) | het->orMask;
  return {static_cast<uint8_t>(h >> (het->hashWidth - 8)), h & (het->andMask >> 8), h % het->slotCount};
}

bool SlotIndex(const HetTable* het, uint64_t slot, uint64_t* index) {
  return ReadBits(&het->index, slot * het->indexEntrySize, het->indexBitCount, index);
}

// The slot holding a name's hash, or the first empty slot of its probe when
// `empty` is given; false after a full cycle.
bool Probe(const HetTable* het, const Split& split, const BetTable* bet, uint64_t* found, uint64_t* empty) {
  uint64_t slot = split.start;
  do {
    // Insertion takes the first empty slot it meets, so a name can't lie beyond one: a lookup
    // fails here, and an insertion has found its place.
    if (het->tags[slot] == 0) {
      if (empty) *empty = slot;
      return empty != nullptr;
    }
    uint64_t index = 0, hash2 = 0;
    // Equal tags are only a hint; hash2 from the BET decides. A match means success for a lookup
    // and a duplicate for an insertion.
    if (het->tags[slot] == split.tag && SlotIndex(het, slot, &index) && index < bet->entryCount &&
        GetBetHash2(bet, static_cast<uint32_t>(index), &hash2) && hash2 == split.hash2) {
      *found = index;
      return !empty;
    }
    slot = slot + 1 == het->slotCount ? 0 : slot + 1;
  } while (slot != split.start);
  return false;
}

}  // namespace

HetTable* CreateHet(uint32_t maxEntries, uint32_t width) {
  const uint64_t slots = SlotsFor(maxEntries);
  // 3 entries give 4 slots and 10 give 13. A width of 8 or less would leave no hash bits beside
  // the tag.
  if (slots > UINT32_MAX || width <= 8 || width > 64) return nullptr;
  auto* het = new HetTable;
  het->maxEntries = maxEntries;
  het->slotCount = static_cast<uint32_t>(slots);
  het->indexBitCount = het->indexEntrySize = SignificantBits(maxEntries);
  het->tags.assign(het->slotCount, 0);
  SetHetWidth(het, width);
  return het;
}

void SetHetWidth(HetTable* het, uint32_t width) {
  het->hashWidth = width;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  het->andMask = width >= 64 ? ~0ull : (1ull << width) - 1;
  het->orMask = 1ull << (width - 1);
}

void FreeHet(HetTable* het) {
  if (het == nullptr) return;
  FreeBitArray(&het->index);
  delete het;
}

uint32_t HetLookupHash(const HetTable* het, uint64_t hash, const BetTable* bet) {
  // A null index array means nothing has been inserted yet; zero slots would make SplitHash divide
  // by zero.
  if (het == nullptr || bet == nullptr || het->slotCount == 0 || het->index.bytes == nullptr) return kHetNotFound;
  uint64_t index = 0;
  if (!Probe(het, SplitHash(het, hash), bet, &index, nullptr)) return kHetNotFound;
  return static_cast<uint32_t>(index);
}

uint32_t HetLookup(const HetTable* het, const char* name, const BetTable* bet) {
  return HetLookupHash(het, HashNameJenkins(name), bet);
}

// Returns false for a full table as well as for a name whose hash is already there, so the caller
// can't tell the two apart. The index is written before the tag, so a failed write leaves the slot
// empty.
bool HetInsert(HetTable* het, const char* name, uint32_t blockIndex, BetTable* bet) {
  if (het->slotCount == 0 || bet == nullptr) return false;
  if (het->index.bytes == nullptr && !CreateBitArray(&het->index, uint64_t{het->slotCount} * het->indexEntrySize, 0xFF))
    return false;
  const Split split = SplitHash(het, HashNameJenkins(name));
  uint64_t existing = 0, slot = 0;
  if (!Probe(het, split, bet, &existing, &slot)) return false;
  if (!WriteBits(&het->index, slot * het->indexEntrySize, het->indexBitCount, blockIndex)) return false;
  het->tags[slot] = split.tag;
  return SetBetHash2(bet, blockIndex, split.hash2);
}

uint32_t GetHetSize(const HetTable* het) {
  const uint64_t size = kHetHeaderSize + uint64_t{het->slotCount} + IndexBytes(het);
  // SaveHashEntryTableToBuffer refuses a table whose size comes out as this clamped value.
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

bool SaveHashEntryTableToBuffer(const HetTable* het, void* buffer, uint32_t size) {
  const uint32_t needed = GetHetSize(het);
  if (buffer == nullptr || size < needed || needed == UINT32_MAX) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t indexBytes = IndexBytes(het);
  const uint32_t header[] = {needed,
                             het->maxEntries,
                             het->slotCount,
                             het->hashWidth,
                             het->indexEntrySize,
                             het->indexExtraBits,
                             het->indexBitCount,
                             static_cast<uint32_t>(indexBytes)};
  for (size_t i = 0; i < std::size(header); ++i) StoreU32(out + 4 * i, header[i]);
  if (het->slotCount > 0) std::memcpy(out + kHetHeaderSize, het->tags.data(), het->slotCount);
  uint8_t* index = out + kHetHeaderSize + het->slotCount;
  if (het->index.bytes != nullptr)
    std::memcpy(index, het->index.bytes, indexBytes);
  else
    std::memset(index, 0xFF, indexBytes);
  return true;
}

// Counts and widths come from the archive file: each is checked against the
// data length before anything is sized from it.
HetTable* LoadHet(const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  if (in == nullptr || length < kHetHeaderSize) return nullptr;
  uint32_t h[8];
  for (int i = 0; i < 8; ++i) h[i] = LoadU32(in + 4 * i);
  const uint32_t tableSize = h[0], maxEntries = h[1], slotCount = h[2], width = h[3];
  const uint32_t entrySize = h[4], extraBits = h[5], bitCount = h[6], indexStored = h[7];
  // CreateHet computes the slot count again from maxEntries, so the tag copy below fits its vector
  // only if the stored count is equal.
  if (tableSize > length || slotCount != SlotsFor(maxEntries)) return nullptr;
  if (entrySize > 64 || bitCount > entrySize) return nullptr;
  const uint64_t indexComputed = (uint64_t{slotCount} * entrySize + 7) / 8;
  if (indexStored > indexComputed || kHetHeaderSize + uint64_t{slotCount} + indexStored > length) return nullptr;
  HetTable* het = CreateHet(maxEntries, width);
  if (het == nullptr) return nullptr;
  het->indexEntrySize = entrySize;
  het->indexExtraBits = extraBits;
  het->indexBitCount = bitCount;
  if (slotCount > 0) std::memcpy(het->tags.data(), in + kHetHeaderSize, slotCount);
  // The stored index array may be shorter than computed; the one-fill covers the remainder.
  if (!CreateBitArray(&het->index, uint64_t{slotCount} * entrySize, 0xFF)) {
    FreeHet(het);
    return nullptr;
  }
  if (indexStored > 0) std::memcpy(het->index.bytes, in + kHetHeaderSize + slotCount, indexStored);
  return het;
}
