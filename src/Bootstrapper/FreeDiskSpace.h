#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Free bytes of the volume that holds the path, measured at the nearest folder
// of it that exists ("/" when none does); never negative.
uint64_t GetFreeDiskSpace(const std::string& path);

}  // namespace Bootstrapper
