#pragma once

#include <cstdint>

#include "archive/frame/Archive.h"
#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"
#include "base/file/Preallocate.h"

// Create parameters as callers pass them; null means the defaults.
struct ArchiveCreateParameters {
  uint32_t sectorSize = 4096;
  uint32_t reserved = 0;
  // Honoured by archives of version 3 only: the 44-byte header stores no
  // table sizes, and readers that derive the block table's from its count
  // would misread a compressed one, so version 1 is written with plain tables.
  uint8_t compressTables = 0;
  uint8_t largeFormat = 0;
  int32_t rawChunkSize = 0;
  uint8_t setSizeOnWrite = 1;
  uint64_t minimumFileSize = 0;
};

struct ArchiveCreateInfo {
  uint32_t priority = 0;
  uint32_t userDataSize = 0;
  uint32_t openFlags = 0;
  ArchiveCreateParameters parameters;
  // Its result word tells afterwards whether the file was made (2) or not (1).
  Corvanta::File::PreallocateRequest preallocate;
};

inline constexpr int32_t kCreateFileMade = 2;
inline constexpr int32_t kCreateFileNotMade = 1;

void InitArchiveCreateInfo(ArchiveCreateInfo* info);
void InitPreallocateRequest(Corvanta::File::PreallocateRequest* request);
// Makes the disk file (grown in advance with the preallocation open modes in
// the flags), then the archive on it.
bool SFileCreateArchiveEx(const char* path, ArchiveHandle* handle, ArchiveCreateInfo* info);

// A new, empty archive on an open, writable file; it is complete once closed.
bool SFileCreateArchive(ArchiveFileHandle* file, const char* path, uint32_t priority, uint32_t userDataSize,
                        ArchiveHandle* handle, const ArchiveCreateParameters* parameters);
// Creates (or empties) the disk file, then the archive on it.
bool SFileCreateArchiveFile(const char* path, uint32_t priority, uint32_t userDataSize, ArchiveHandle* handle,
                            const ArchiveCreateParameters* parameters);
