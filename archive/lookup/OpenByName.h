#pragma once

#include <cstdint>

#include "archive/frame/ArchiveHandle.h"

class Archive;
struct ArchiveFileHandle;

// Readies an archive for a change before one of its files is opened for it
// (flag kLookupForChange); false refuses the open.
using PrepareForChange = bool (*)(Archive* archive);

// Finds a file as GetFileBlockEntry does and opens it: 0 on failure (the last
// error set), 1 opened from an archive, 2 from disk. The public open and the
// reads of an archive's own special files, which run while its tables load,
// share it; the latter pass no `prepareForChange`, so an open for a change
// fails there.
int32_t OpenFileByName(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                       ArchiveFileHandle** file, const int32_t* presetBlockIndex, uint64_t expectedStoredSize,
                       PrepareForChange prepareForChange);
