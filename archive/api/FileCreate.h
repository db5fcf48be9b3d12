#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"
#include "archive/tables/BlockEntry.h"

class Archive;

// Flags of SFileCreateFile besides the entry's own.
enum CreateFileFlags : uint32_t {
  kCreateReplace = 0x1,
  kCreateDiskFile = 0x2,
  kCreateStreamOptions = 0x424,  // 0x4, 0x20 lock layer, 0x400 no attributes layer
  kCreateCompressed = 0x200,
  kCreateSingleUnit = 0x1000000,
  kCreatePatchFile = 0x100000,
};

// A new file of `size` bytes in an archive open for writing; its content is
// written through the handle (SFileWriteFile) and completed at close.
bool SFileCreateFile(ArchiveHandle handle, const char* name, uint32_t size, uint32_t flags, ArchiveFileHandle** file);
// 0 failure, 1 removed from an archive, 2 disk file deleted.
int32_t SFileRemoveFile(ArchiveHandle handle, const char* name, uint32_t flags);
bool SFileCopyFile(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                   uint64_t startOffset);
bool SFileCopyFileSlow(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                       uint64_t startOffset);
bool TryCopyFileFast(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                     uint64_t startOffset);
bool InternalCopyFileSlow(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                          bool copyTime, uint64_t startOffset);
namespace System_Ulvik {
bool CopyFileFast(ArchiveFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags);
}
// A stream that stores what is written as a file of the archive would store
// it (the archive's sector size and methods), in memory of its own: the
// archive gains no file and no bytes. Needs an archive open for writing.
bool SFileOpenUlvikCompressor(ArchiveHandle handle, uint32_t size, uint32_t flags, ArchiveFileHandle** file);
// An entry that hides the name in archives searched later.
bool SFileCreateDeleteMarker(ArchiveHandle handle, const char* name);
bool SFileSetFileTime(ArchiveFileHandle* file, uint64_t time);

// The bookkeeping under them (archive lock held by the caller).
bool PrepareArchiveForWriting(Archive* archive);
bool InsertFileEntry(Archive* archive, const char* name, const BlockEntry& entry, uint32_t blockIndex);
bool RemoveFileEntry(Archive* archive, const char* name, int32_t hashIndex);
// The end of a file written through `stream`, at its close: complete, it
// takes the place of the file it replaces; otherwise it leaves the archive
// (a file it was to replace stays), and when its writing failed the
// archive's change fails with it.
void SettleWrittenFile(System_Ulvik::FileStream* stream, bool complete, bool failed);
// Rebuilds the classic hash table with `count` (a power of two) entries from
// the archive's names; the old table stays when a name is missing.
bool RehashTable(Archive* archive, uint32_t count);
uint32_t SplitStreamFlags(uint32_t* flags);
