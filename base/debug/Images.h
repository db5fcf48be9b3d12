#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvanta::Debug {

// One loaded image (the program, a shared library).
struct ImageInfo {
  uintptr_t loadAddress = 0;  // its lowest mapped address
  uintptr_t bias = 0;         // run-time address minus link-time address
  size_t textSize = 0;        // from the load address to the end of its code
  char version[32] = {};      // images carry no version here: empty
  char identifier[64] = {};   // file name
  char path[256] = {};
  uint8_t uuid[16] = {};  // the first 16 bytes of its GNU build id; zero without one
};

// The loaded images in ascending order of load address, into the caller's
// list. Images without a file (the vDSO) are left out. Returns the count.
size_t CollectImages(ImageInfo* images, size_t capacity);

// The position of the image loaded at loadAddress among the images by load
// address.
uint32_t ImageIndex(uintptr_t loadAddress);

// The image that holds an address; false when none does.
bool FindImage(uintptr_t address, ImageInfo* image);

}  // namespace Corvanta::Debug
