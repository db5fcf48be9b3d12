#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"
#include "archive/lookup/FileLookup.h"
#include "archive/lookup/FileRead.h"
#include "archive/tables/BlockEntry.h"

class Archive;

// 0 on failure, 1 opened from an archive, 2 from disk.
int32_t SFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                        ArchiveFileHandle** file, const int32_t* presetBlockIndex, uint64_t expectedStoredSize);
bool SFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveFileHandle** file);
bool SFileOpenFileDefault(const char* name, ArchiveFileHandle** file);
bool SFileOpenFileDigest(const char* name, const uint8_t expectedDigest[16], ArchiveFileHandle** file);
bool SFileReopenFile(ArchiveFileHandle* file, ArchiveFileHandle** reopened);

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
