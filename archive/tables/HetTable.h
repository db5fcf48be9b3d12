#pragma once

#include <cstdint>
#include <vector>

#include "base/hash/BitArray.h"

struct BetTable;

// The hash entry table: a 64-bit name hash mapped to a block index through
// a tag byte per slot and a bit-packed index array. Filled to at most 75 %.
struct HetTable {
  uint32_t indexEntrySize = 0;
  uint32_t indexExtraBits = 0;
  uint32_t indexBitCount = 0;
  std::vector<uint8_t> tags;  // 0 = empty slot
  Corvanta::BitArray index;   // made one-filled at the first insertion
  uint32_t maxEntries = 0;
  uint32_t slotCount = 0;
  uint32_t hashWidth = 0;
  uint64_t andMask = 0;
  uint64_t orMask = 0;
};

inline constexpr uint32_t kHetHeaderSize = 32;
inline constexpr uint32_t kHetNotFound = 0xFFFFFFFF;

// Null when the entry count gives more slots than fit 32 bits or the width is not 9..64.
HetTable* CreateHet(uint32_t maxEntries, uint32_t width);
void SetHetWidth(HetTable* het, uint32_t width);
uint32_t HetLookup(const HetTable* het, const char* name, const BetTable* bet);
uint32_t HetLookupHash(const HetTable* het, uint64_t hash, const BetTable* bet);
bool HetInsert(HetTable* het, const char* name, uint32_t blockIndex, BetTable* bet);
uint32_t GetHetSize(const HetTable* het);
bool SaveHashEntryTableToBuffer(const HetTable* het, void* buffer, uint32_t size);
HetTable* LoadHet(const void* data, uint32_t length);
void FreeHet(HetTable* het);
