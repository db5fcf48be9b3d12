#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"

class Archive;

// Flags of file lookups and opens.
enum LookupFlags : uint32_t {
  kLookupDiskPath = 0x1,      // the name as a disk path first (relative: under the base path)
  kLookupDiskFileName = 0x2,  // the name's last component under the base path first
  kLookupDiskWritable = 0x4,  // a disk file is opened for reading and writing
  kLookupDiskOnly = 0x8,
  kLookupAnyArchiveState = 0x10,  // also archives whose open count is 0 or that are disabled
  kLookupLocked = 0x20,
  kLookupForChange = 0x200,
  kLookupNoDigestLayer = 0x400,
  kLookupStandaloneErrors = 0x800,
  kLookupAfterArchive = 0x1000,  // the archives after the given one in search order
};

// Results of GetFileBlockEntry.
enum LookupResult : int32_t {
  kLookupNotFound = 0,
  kLookupInArchive = 1,
  kLookupInDirectoryArchive = 2,
  kLookupOnDisk = 3,
  kLookupDeleted = 4,
};

inline constexpr uint64_t kAnyStoredSize = UINT64_MAX;
inline constexpr uint32_t kLookupPathSize = 1024;

// Finds a file by name in one archive, in all open archives (handle 0, or
// flag kLookupAfterArchive) in search order, or on disk. A returned archive
// record carries one slot reference for the caller; the path buffer (1024
// bytes) receives the disk path of results 2 and 3.
int32_t GetFileBlockEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                          ArchiveHandle* foundHandle, Archive** archive, int32_t* blockIndex, char* pathBuffer,
                          uint64_t expectedStoredSize);
