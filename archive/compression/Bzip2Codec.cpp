/*
 * Wraps the one-shot calls of libbz2; outLen carries the room in and the byte count out.
 */
#include <bzlib.h>

#include "archive/compression/SComp.h"

namespace System_SComp {

bool Bzip2Decompress(void* out, uint32_t* outLen, const void* in, uint32_t inLen) {
  unsigned int length = *outLen;
  const int result = BZ2_bzBuffToBuffDecompress(static_cast<char*>(out), &length,
                                                static_cast<char*>(const_cast<void*>(in)), inLen, 0, 0);
  // Damaged input or too little room ends here, with *outLen untouched.
  if (result != BZ_OK) return false;
  *outLen = length;
  return true;
}

}  // namespace System_SComp

namespace System_SComp {

// Has no failure result: when libbz2 fails, *outLen becomes inLen, a size that saves nothing.
void Bzip2Compress(void* out, uint32_t* outLen, const void* in, uint32_t inLen, uint8_t) {
  unsigned int length = *outLen;
  if (BZ2_bzBuffToBuffCompress(static_cast<char*>(out), &length, static_cast<char*>(const_cast<void*>(in)), inLen, 9, 0,
                               0) == BZ_OK)
    *outLen = length;
  else
    *outLen = inLen;
}

}  // namespace System_SComp
