#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "archive/tables/BlockEntry.h"
#include "base/hash/BitArray.h"

// The bit-packed block entry table: every file entry as a record whose field
// widths fit the largest values present, plus the rest of each name hash.
struct BetTable {
  // Field order of the offsets and counts below.
  enum Field { POSITION, FILE_SIZE, STORED_SIZE, FLAG_INDEX, RESERVED, FIELD_COUNT };

  std::vector<uint32_t> flagValues;
  uint32_t entrySize = 0;
  uint32_t bitOffset[FIELD_COUNT] = {};
  uint32_t bitCount[FIELD_COUNT] = {};
  uint32_t hash2EntrySize = 0;
  uint32_t hash2ExtraBits = 0;
  uint32_t hash2BitCount = 0;
  Corvanta::BitArray markers;  // one bit per entry, open flag 0x200 only
  Corvanta::BitArray hash2;
  Corvanta::BitArray entries;
  uint32_t entryCount = 0;
  std::vector<uint64_t> fileTimes;            // open flag 0x100
  std::vector<uint32_t> crcs;                 // open flag 0x80
  std::vector<std::array<uint8_t, 16>> md5s;  // open flag 0x40
  std::vector<uint8_t> patchBits;             // open flag 0x1000, most significant bit first
  uint32_t openFlags = 0;
};

inline constexpr uint32_t kBetHeaderSize = 76;

BetTable* CreateBet(uint32_t entryCount, uint32_t openFlags);
void ComputeBetLayout(BetTable* bet, const std::vector<BlockEntry>& blocks);
bool WriteBetEntry(BetTable* bet, uint32_t index, const BlockEntry& entry);
bool ReadBetEntry(const BetTable* bet, uint32_t index, BlockEntry* entry);
void SetBetHashWidth(BetTable* bet, uint32_t width);
bool SetBetMarker(BetTable* bet, uint32_t index, bool value);
bool GetBetMarker(const BetTable* bet, uint32_t index);
bool SetBetHash2(BetTable* bet, uint32_t index, uint64_t value);
bool GetBetHash2(const BetTable* bet, uint32_t index, uint64_t* value);
uint32_t GetBetSize(const BetTable* bet);
bool SaveBlockTableToBuffer(const BetTable* bet, void* buffer, uint32_t size);
BetTable* LoadBet(const void* data, uint32_t length, uint32_t openFlags);
void FreeBet(BetTable* bet);
