#pragma once

#include <cstdint>

namespace Corvanta::File {

// Last-error codes left by the file layers.
enum ErrorCode : int32_t {
  ERROR_NOT_FOUND = 2,
  ERROR_CANNOT_OPEN = 4,
  ERROR_WRITE_FAILED = 6,
  ERROR_END_OF_FILE = 7,
  ERROR_INVALID = 8,
  ERROR_NOT_SUPPORTED = 9,
  ERROR_DISK_FULL = 11,
  ERROR_SYSTEM_BASE = 100,  // + errno
};

// Category under which the file layers push their texts.
constexpr int32_t ERROR_CATEGORY_FILE = 1;

}  // namespace Corvanta::File
