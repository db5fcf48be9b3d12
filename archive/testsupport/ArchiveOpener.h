#pragma once

#include <cstdint>
#include <string>

#include "archive/frame/ArchiveHandle.h"

namespace System_Ulvik {
struct FileStream;
}

namespace archive_testing {

// Makes an archive record over an opened disk stream (taken over), issues
// its handle and runs the header scan; false (record released) on failure.
bool OpenArchiveOnStream(System_Ulvik::FileStream* disk, const char* name, uint32_t flags, ArchiveHandle* handle,
                         uint32_t priority = 1);
// The same over a file path, opened through the operating-system stack.
bool OpenArchivePath(const std::string& path, uint32_t flags, ArchiveHandle* handle, uint32_t priority = 1);

}  // namespace archive_testing
