#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"

// Opens the archive stored in a file, or a directory as an archive of plain files.
bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, ArchiveHandle* handle);
// Opens the archive stored in an open file (a file inside another archive,
// or a disk file); the archive keeps its own reference on the file's stream.
bool SFileOpenArchiveFromFile(ArchiveFileHandle* file, const char* name, uint32_t priority, uint32_t flags,
                              ArchiveHandle* handle);
// A sub-folder of an open archive as an archive of its own.
bool SFileOpenArchiveView(ArchiveHandle handle, const char* subPath, uint32_t priority, ArchiveHandle* view);

// The handle of an open archive by path and sub-name (both ignoring ASCII case); 0 when none.
ArchiveHandle SFileFindOpenArchive(const char* path, const char* subName);
ArchiveHandle SFileFindOpenArchiveByPath(const char* path);
// The largest open handle below `handle` (0: the largest of all); 0 when none.
ArchiveHandle SFileGetNextArchive(ArchiveHandle handle);

// Queries; an invalid handle answers the value noted.
bool SFileGetArchiveFile(ArchiveHandle handle, ArchiveFileHandle** file);  // false
bool SFileGetArchiveOffset(ArchiveHandle handle, uint64_t* offset);        // false
uint32_t SFileGetSectorSize(ArchiveHandle handle);                         // 4096
uint32_t SFileGetHeaderSize(ArchiveHandle handle);                         // 0
int32_t SFileGetRawChunkSize(ArchiveHandle handle);                        // 0
int32_t SFileGetCreateChunkSize(ArchiveHandle handle);                     // 0
uint16_t SFileGetFormatVersion(ArchiveHandle handle);                      // 0
bool SFileHasPatchBits(ArchiveHandle handle);                              // false
bool SFileArchiveHasTables(ArchiveHandle handle);                          // false
uint32_t SFileGetBlockCount(ArchiveHandle handle);                         // 0
uint64_t SFileGetArchiveSize(ArchiveHandle handle);                        // 0

// Sends the archive's disk stream the reopen request with the stream's own
// path (after the file was replaced or its descriptor lost); false for an
// archive without a disk stream.
bool SFileReopenArchiveFile(ArchiveHandle handle);
bool ReopenFileStream(System_Ulvik::FileStream* stream, bool writable);
// Table indexes in range, stored data in ascending order inside the archive, complete listfile.
bool SFileVerifyArchive(ArchiveHandle handle);
