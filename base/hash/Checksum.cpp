/*
 * Narrows zlib's unsigned long results to 32 bits and takes size_t lengths, so one call covers a
 * whole buffer; a previous result passed as the seed continues that checksum.
 */
#include "base/hash/Checksum.h"

#include <zlib.h>

namespace Corvanta::Hash {

uint32_t Adler32(const void* data, size_t length, uint32_t seed) {
  return static_cast<uint32_t>(adler32_z(seed, static_cast<const Bytef*>(data), length));
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength) {
  return static_cast<uint32_t>(adler32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

uint32_t Crc32(const void* data, size_t length, uint32_t seed) {
  return static_cast<uint32_t>(crc32_z(seed, static_cast<const Bytef*>(data), length));
}

}  // namespace Corvanta::Hash
