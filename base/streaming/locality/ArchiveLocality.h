#pragma once

#include <cstdint>

#include "base/streaming/storage/StorageEntry.h"

namespace Corvanta::File {
struct Handle;
}

// What the archive library asks the streaming storage about its disk files
// (storage entries and their partial files). While streaming storage does not
// run, no disk file is streamed, no storage entry serves one and every range
// counts as local.
namespace Corvanta::Streaming {

// Whether streaming has been started in this process.
bool IsStreamingStarted();
// Whether the disk file behind the handle is served by streaming storage: it
// was opened as a streamed file and its storage link is set.
bool IsStreamedFile(const Corvanta::File::Handle* file);

}  // namespace Corvanta::Streaming
