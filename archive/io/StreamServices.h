#pragma once

#include <cstdint>

#include "archive/io/FileStream.h"

// Which stored bytes hold a range of a file: true with a span (offset,
// count) that covers it, false when that cannot be told (with localOnly,
// nothing missing is fetched to find out). The offset and count stay as
// they were on failure.
bool SFileGetPhysicalAddressSpan(ArchiveFileHandle* file, uint64_t* offset, uint32_t* count, bool localOnly);

// Whether archive data may be streamed (streaming storage is running).
bool SFileIsStreamingEnabled();

namespace System_Ulvik {

// A memory stream cell over the given buffer record (or a buffer of its own
// when null); it holds one reference on the stream.
ArchiveFileHandle* OpenMemoryStream(MemoryBuffer* buffer);

}  // namespace System_Ulvik
