#pragma once

#include <cstdint>

namespace Corvanta::File {

// What a directory listing hands to its callback for each entry.
struct DirectoryEntry {
  const char* directory;  // the listed directory as the layer converted it
  const char* name;
  void* userData;
  uint8_t isDirectory;
};

// Returns true to continue the listing.
using DirectoryCallback = bool (*)(DirectoryEntry* entry);

}  // namespace Corvanta::File
