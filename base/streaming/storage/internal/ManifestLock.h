#pragma once

#include <mutex>

namespace Corvanta::Storage::internal {

// The process manifest takes no lock of its own; the storage's readers, the
// process thread and the streamed-file layer ask it under this one.
std::recursive_mutex& ManifestMutex();

}  // namespace Corvanta::Storage::internal
