#pragma once

#include <cstdint>

inline constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFF;    // ends a probe chain
inline constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFE;  // skipped by lookups

// The 16-byte classic hash-table entry, on disk and in memory.
struct HashEntry {
  uint32_t check1;
  uint32_t check2;
  uint16_t locale;
  uint8_t platform;
  uint8_t reserved;
  uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);
