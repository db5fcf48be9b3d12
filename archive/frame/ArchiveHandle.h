#pragma once

#include <cstdint>

// A 64-bit handle of an open archive; 0 = none. Bits 0-7: slot in the table
// of 256; bits 8-39: the archive's open sequence number, sign-extended into
// bits 40-47; bits 48-63: the archive's priority.
using ArchiveHandle = uint64_t;

inline constexpr uint32_t kArchiveSlotCount = 256;
inline constexpr uint32_t kMaxArchivePriority = 0xFFFF;

constexpr ArchiveHandle MakeArchiveHandle(uint32_t priority, uint32_t sequence, uint32_t slot) {
  const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sequence)));
  return (static_cast<uint64_t>(priority) << 48) | ((extended << 8) & 0x0000FFFFFFFFFF00ull) | (slot & 0xFFu);
}

constexpr uint32_t SlotOfHandle(ArchiveHandle handle) { return static_cast<uint32_t>(handle & 0xFF); }
