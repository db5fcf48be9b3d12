#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/tables/BlockEntry.h"

namespace System_Ulvik {
struct FileStream;
}
struct ArchiveFileHandle;

// Whether the stored bytes behind archive files are present locally while
// their archive streams in, and how many of them are. While streaming is off
// every range counts as local.
namespace Corvanta::Streaming {

// Where a file's stored bytes are: the archive that holds it, that archive's
// disk stream, the block entry and the absolute position of the stored data.
struct FileLocation {
  ArchiveHandle handle = 0;
  System_Ulvik::FileStream* stream = nullptr;
  BlockEntry entry;
  uint64_t storedPosition = 0;
};

// The MD5 entries (16 bytes per raw chunk) that cover `length` stored bytes.
int64_t ChecksumBytes(int64_t length, int32_t rawChunkSize);
// The raw chunk size of the handle's root archive (views have none of their
// own); 0 for an invalid handle.
int32_t GetRootRawChunkSize(ArchiveHandle handle);
uint64_t GetStoredSizeWithChecksums(uint64_t storedSize, ArchiveHandle handle);

bool FindFileLocation(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags,
                      FileLocation* location);
// 0 not a delta, 1 the location now names the base (in the archive that
// holds it), 2 the base cannot be found.
int FindNextDeltaBase(FileLocation* location, const char* name);

// 1 the file's stored bytes with checksums, and those of every delta base,
// are local; 0 a range is not; -1 the file or a base cannot be found.
int AreArchiveFilesLocal(ArchiveHandle handle, const char* name);
int IsFileLocal(const char* name);
int IsArchiveFileLocal(ArchiveHandle handle, const char* name);
int IsFileLocalInArchive(const char* name, const char* archivePath);
int IsBlockLocal(ArchiveHandle handle, uint32_t blockIndex);

void GetFileRangeLocalAmount(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount, uint64_t* local,
                             uint64_t* total);
bool IsFileRangeLocal(ArchiveHandle handle, const char* name, uint64_t offset, uint64_t amount);
void AddRangeLocalAmount(uint64_t position, const char* archivePath, uint64_t length, uint64_t* local, uint64_t* total);
void AddFileLocalAmount(ArchiveHandle handle, const char* name, uint64_t* local, uint64_t* total);
// The same for an open file's block entry; nothing for a null handle or a
// file outside an archive.
void AddOpenFileLocalAmount(ArchiveFileHandle* file, uint64_t* local, uint64_t* total);

// Whether the archive's disk file holds all of its tables' bytes.
bool IsArchiveComplete(ArchiveHandle handle);
// Clears the chunks of the file's stored bytes, so that they are fetched again.
bool MarkArchiveFileRemote(ArchiveHandle handle, const char* name);

}  // namespace Corvanta::Streaming
