#pragma once

#include <cstdint>

// Block-entry flag bits.
enum BlockFlags : uint32_t {
  BLOCK_COMPRESSION_MASK = 0x0000FF00,
  BLOCK_MULTI_COMPRESSED = 0x00000200,
  BLOCK_ENCRYPTION_MASK = 0x000F0000,
  BLOCK_KEY_ADJUSTED = 0x00020000,
  BLOCK_DELTA_MASK = 0x00F00000,
  BLOCK_SINGLE_UNIT = 0x01000000,
  BLOCK_DELETE_MARKER = 0x02000000,
  BLOCK_WRITER_CLEARED = 0x04000000,
  BLOCK_EXISTS = 0x80000000,
};

// The in-memory entry of one stored file.
struct BlockEntry {
  uint64_t position = 0;  // relative to the archive header
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  uint64_t fileTime = 0;
  uint32_t crc32 = 0;
  uint8_t md5[16] = {};
  uint8_t expectedDigestMark = 0;
  uint8_t patchFlag = 0;
};

// The 16-byte classic block-table entry as stored.
struct ClassicBlockEntry {
  uint32_t position;
  uint32_t storedSize;
  uint32_t fileSize;
  uint32_t flags;
};
static_assert(sizeof(ClassicBlockEntry) == 16);
