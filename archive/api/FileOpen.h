#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"
#include "archive/tables/BlockEntry.h"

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

// 0 on failure, 1 opened from an archive, 2 from disk.
int32_t SFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                        ArchiveFileHandle** file, const int32_t* presetBlockIndex, uint64_t expectedStoredSize);
bool SFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveFileHandle** file);
bool SFileOpenFileDefault(const char* name, ArchiveFileHandle** file);
bool SFileOpenFileDigest(const char* name, const uint8_t expectedDigest[16], ArchiveFileHandle** file);
bool SFileReopenFile(ArchiveFileHandle* file, ArchiveFileHandle** reopened);

bool SFileReadFile(ArchiveFileHandle* file, void* buffer, uint32_t count, uint32_t* read);
// The buffer comes from the C heap (free it with SFileUnloadFile) and has
// `extra` zero bytes after the content.
bool SFileLoadFile(ArchiveHandle handle, const char* name, void** buffer, uint32_t* size, uint32_t extra,
                   uint32_t flags);
bool SFileUnloadFile(void* buffer);
// The caller's buffer must hold the file size plus `extra` bytes (`capacity`).
bool SFileLoadFileInto(ArchiveHandle handle, const char* name, void* buffer, uint32_t capacity, uint32_t* size,
                       uint32_t extra, uint32_t flags);

// True only for a file found in an archive's tables; the caller then owns
// the archive reference.
bool SFileGetFileEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                       ArchiveHandle* foundHandle, Archive** archive, BlockEntry* entry);
int32_t SFileLocateFile(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                        ArchiveHandle* foundHandle, int32_t* blockIndex, uint64_t expectedStoredSize);
bool SFileIsFileNewer(const char* first, const char* second);

bool RepairOpenFile(ArchiveFileHandle* file);
bool SFileIsRetryingRead();
void SFileSetRetryingRead(bool value);
