#pragma once

#include <cerrno>
#include <cstdint>

#include "base/log/crv/Record.h"
#include "base/string/BigEndian.h"
#include "kavo/Lookup3.h"
#include "kavo/game/container/KeyMappingTable.h"

// The byte layout of the entries of a key-mapping index file and the logging
// of its file operations, shared by the files that read, verify and write it.
namespace kavo::key_mapping {

inline constexpr const char* kChannel = "Container";
inline constexpr const char* kVerifyChannel = "KeyMappingTable";
inline constexpr uint32_t kUsedBit = 0x80000000u;

inline uint64_t ReadLocation(const uint8_t* p) {
  return (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
}
inline void WriteLocation(uint8_t* p, uint64_t v) {
  for (int i = 4; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void LogError(const char* channel, const char* format, const char* text, const char* error = nullptr,
              crv::log::SourcePlace where = crv::log::SourcePlace::current());
void LogFdError(const char* format, int fd, int error, int level = crv::log::LEVEL_ERROR,
                crv::log::SourcePlace where = crv::log::SourcePlace::current());

inline uint32_t EntryHash(const uint8_t* entry) { return HashLittle(entry + 4, 19, 0) | kUsedBit; }

// Whether a hash word holds some of the bytes of `hash` and zeros in place
// of the rest: a word whose writing was seen half done.
inline bool PartOfWord(uint32_t stored, uint32_t hash) {
  for (int i = 0; i < 32; i += 8) {
    const uint32_t b = (stored >> i) & 0xff;
    if (b != 0 && b != ((hash >> i) & 0xff)) return false;
  }
  return stored != 0;
}

// A key's first eight bytes as a number that orders as the bytes do.
inline uint64_t KeyHigh(const uint8_t* key) { return Corvanta::BigEndian::Load64(key); }

// Applies one update entry to a decoded state.
void ApplyUpdate(KeyMappingState* state, const uint8_t* entry);

// The state given by a run of sorted entries.
void DecodeSorted(KeyMappingState* state, const uint8_t* run, uint32_t count);

inline CE WriteErrorCode(int error) { return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_INVALID_ARGUMENT; }
// A seek on a buffered stream writes what is pending, so it meets a full
// disk as often as a write does.
inline CE SeekErrorCode(int error) { return error == ENOSPC || error == EDQUOT ? CE_DISK_FULL : CE_FAILURE; }

}  // namespace kavo::key_mapping
