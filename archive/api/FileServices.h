#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"

// Services on an open file; an empty cell answers the value noted.
uint64_t SFileGetFileCompressedSize(ArchiveFileHandle* file);    // all ones
uint32_t SFileGetFileCompressedSize32(ArchiveFileHandle* file);  // all ones
// The stored data's position, relative to the archive header.
uint64_t SFileGetFileDataPosition(ArchiveFileHandle* file);  // 0
uint64_t SFileGetFileTime(ArchiveFileHandle* file);          // 0
bool SFileGetFileTimeEx(ArchiveFileHandle* file, uint64_t* time);
uint32_t SFileGetFileCRC(ArchiveFileHandle* file);  // 0
// 16 zero bytes when the entry has no MD5 (false then).
bool SFileGetFileMD5(ArchiveFileHandle* file, uint8_t md5[16]);
const uint8_t* SFileGetFileMD5Address(ArchiveFileHandle* file);
bool SFileIsFileCompressed(ArchiveFileHandle* file);
uint64_t SFileGetFilePointer(ArchiveFileHandle* file);  // all ones
void SFileSetFilePosition(ArchiveFileHandle* file, uint64_t position);
// Method 2: from the size, 1: from the position, otherwise from 0; a
// negative offset larger than the base gives 0.
uint64_t SFileSetFilePointer(ArchiveFileHandle* file, int64_t offset, uint32_t method);
const char* SFileGetFileNameText(ArchiveFileHandle* file);  // ""
bool SFileGetFileArchiveHandle(ArchiveFileHandle* file, uint64_t* handle);
uint64_t SFileGetFileOwnerHandle(ArchiveFileHandle* file);  // 0
bool SFileGetFileOwner(ArchiveFileHandle* file, uint64_t* handle);
void SFileSetFileOwnerHandle(ArchiveFileHandle* file, uint64_t handle);
uint32_t SFileGetFileSectorSize(ArchiveFileHandle* file);       // 0
bool SFileSetFileSize(ArchiveFileHandle* file, uint64_t size);  // true
bool SFileFlushFile(ArchiveFileHandle* file);                   // true
// Writes at the read position, which then advances.
bool SFileWriteFile(ArchiveFileHandle* file, const void* data, uint32_t count, uint32_t* written);
// Drops the cell's stream; the cell stays.
bool SFileReleaseFileHandle(ArchiveFileHandle* file);

// Services on an archive (views answer for the archive that holds the tables).
uint64_t SFileGetFilePhysicalPosition(ArchiveHandle handle, uint32_t blockIndex);
uint64_t SFileGetChunkDigestBytes(ArchiveHandle handle, uint64_t size);
inline constexpr uint32_t kNoBlock = 0xFFFFFFFF;
uint32_t SFileFindBlockByDigest(ArchiveHandle handle, const uint8_t digest[16], uint32_t startIndex);

// Expected digests of files across the open archives.
bool SetFileSignature(const char* name, const uint8_t digest[16]);
bool SFileHasFileSignature(const char* name);
void SFileClearFileSignatures();
void SFileSetSignatureCheck(uint32_t value);
uint32_t SFileGetSignatureCheck();
// The file's name and a report of its computed digest and where each level of it came from.
using BrokenDeltaCallback = void (*)(const char* name, const char* report);
void SFileSetBrokenDeltaCallback(BrokenDeltaCallback callback);
BrokenDeltaCallback SFileGetBrokenDeltaCallback();
