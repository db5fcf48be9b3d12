#pragma once

#include <cstdint>

// The archive header and the user-data marker as stored (little-endian).
namespace System_Ulvik::Header {

inline constexpr uint32_t kHeaderMagic = 0x1A4B5655;    // "UVK" 0x1A
inline constexpr uint32_t kUserDataMagic = 0x1B4B5655;  // "UVK" 0x1B
inline constexpr uint32_t kHetMagic = 0x1A544548;       // "HET" 0x1A
inline constexpr uint32_t kBetMagic = 0x1A544542;       // "BET" 0x1A

inline constexpr uint32_t kSizeV0 = 32;
inline constexpr uint32_t kSizeV1 = 44;
inline constexpr uint32_t kSizeV2 = 68;
inline constexpr uint32_t kSizeV3 = 208;
inline constexpr uint32_t kHashedBytes = 192;  // bytes covered by the header MD5
inline constexpr uint32_t kUserDataMarkerSize = 12;
// Writers digest chunks of a few KiB; a larger chunk only makes every read
// of a file's first and last chunk take that much memory.
inline constexpr int32_t kMaxRawChunkSize = 1 << 24;

// Byte offsets of the fields.
enum Offset : uint32_t {
  MAGIC = 0,
  HEADER_SIZE = 4,
  ARCHIVE_SIZE32 = 8,
  VERSION = 12,
  SECTOR_SHIFT = 14,
  HASH_POS_LOW = 16,
  BLOCK_POS_LOW = 20,
  HASH_COUNT = 24,
  BLOCK_COUNT = 28,
  HI_BLOCK_POS = 32,
  HASH_POS_HIGH = 40,
  BLOCK_POS_HIGH = 42,
  ARCHIVE_SIZE64 = 44,
  BET_POS = 52,
  HET_POS = 60,
  HASH_STORED_SIZE = 68,
  BLOCK_STORED_SIZE = 76,
  HI_BLOCK_STORED_SIZE = 84,
  HET_SIZE = 92,
  BET_SIZE = 100,
  RAW_CHUNK_SIZE = 108,
  BLOCK_MD5 = 112,
  HASH_MD5 = 128,
  HI_BLOCK_MD5 = 144,
  BET_MD5 = 160,
  HET_MD5 = 176,
  HEADER_MD5 = 192,
};

// User-data marker fields.
enum MarkerOffset : uint32_t {
  MARKER_MAGIC = 0,
  MARKER_DATA_SIZE = 4,
  MARKER_HEADER_DISTANCE = 8,
};

}  // namespace System_Ulvik::Header
