#pragma once

#include <cstdint>

#include "base/time/Time.h"

namespace Corvanta::File {

struct FileInfo {
  static constexpr uint32_t ATTRIBUTE_READ_ONLY = 0x01;
  static constexpr uint32_t ATTRIBUTE_FILE = 0x20;
  static constexpr uint32_t ATTRIBUTE_DIRECTORY = 0x40;

  const char* name = nullptr;  // null for path queries, the handle's path for handle queries
  int64_t size = 0;
  int64_t secondSize = 0;  // storage that keeps files sparse may report less than `size`
  uint32_t attributes = 0;
  Time firstTime;
  Time modificationTime;
  Time thirdTime;
  int32_t pathType = 0;  // PathType
  uint8_t regularFile = 0;
};

enum PathType : int32_t {
  PATH_MISSING = 0,
  PATH_FILE = 1,
  PATH_DIRECTORY = 2,
};

}  // namespace Corvanta::File
