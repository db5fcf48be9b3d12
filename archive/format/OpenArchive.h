#pragma once

#include <cstdint>

#include "archive/frame/Archive.h"

// Finds and validates the archive header in the archive's stream (set by the
// caller, with the handle already issued), fills the record and, with flag
// 0x800, loads the tables.
bool OpenArchive(Archive* archive, uint32_t flags, ArchiveHandle* handle);

// Size of an open archive file or stream; all ones without a stream or on failure.
uint64_t SFileGetFileSize(ArchiveFileHandle* file);

// Repairs of a damaged header: of a version-3 header whose MD5 failed, and
// of a window that holds no valid header where one must be.
bool HandleUVKHeaderV3Error(Archive* archive, uint8_t* header, uint64_t offset, uint32_t length);
bool HandleUVKHeaderError(Archive* archive, uint64_t offset, uint32_t length);

// Writes the header from the record at the header offset.
bool WriteArchiveHeader(Archive* archive);

// Parses a header image; false when version and size disagree.
bool ParseArchiveHeader(const uint8_t* image, uint32_t available, ArchiveHeaderFields* fields);
