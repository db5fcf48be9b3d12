#pragma once

#include <cstdint>

#include "base/file/FileInfo.h"

namespace Corvanta::File {

// Information an upper layer keeps for a handle of this layer.
struct HandleExtension {
  int32_t sizeKnown;  // non-zero: the sizes below are authoritative
  FileInfo info;
};

// The POSIX layer's open-file record: one zero-filled allocation holding the
// record and its path.
struct Handle {
  int32_t descriptor;
  int32_t mode;    // the mode the handle was first opened with
  uint8_t cached;  // 1 while `info` is valid
  FileInfo info;   // info.name points at `path`
  HandleExtension* extension;
  char* path;
  // The path's characters follow the record.
};

}  // namespace Corvanta::File
