#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"
#include "archive/io/FileStream.h"

// Accessors of an open file cell; a cell without a stream answers 0, an
// empty name or "nothing to do".
uint32_t SFileGetFileFlags(ArchiveFileHandle* file);
// The archive that owns the file (0 when none).
ArchiveHandle SFileGetFileArchive(ArchiveFileHandle* file);
bool SFileGetFileName(ArchiveFileHandle* file, char* buffer, uint32_t size);
// Drops the cell's stream reference; the cell is cleared when that freed the stream.
void SFileReleaseFileStream(ArchiveFileHandle* file);
bool SFileSetStreamSize(ArchiveFileHandle* file, uint64_t size);
bool SFileFlushStream(ArchiveFileHandle* file);
// Whether a file's stored bytes can be copied to another archive as they are.
bool CanCopyFileFast(ArchiveFileHandle* source, ArchiveHandle destination, uint32_t flags, uint64_t range);
// Whether an open file's stored bytes are present locally.
bool IsFileDataLocal(ArchiveFileHandle* file, bool plain);
