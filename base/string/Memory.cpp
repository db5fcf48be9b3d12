/*
 * Wraps the C allocation and block functions, settling overlap and zero sizes on the way.
 */
#include "base/string/Memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Corvanta::Memory {

void* Malloc(size_t size) { return std::malloc(size); }

void* Move(void* destination, const void* source, size_t length) {
  auto d = reinterpret_cast<uintptr_t>(destination);
  auto s = reinterpret_cast<uintptr_t>(source);
  // Ranges that only touch do not overlap: d = 16, s = 20, length 4 fails 20 < 20 and takes
  // memcpy.
  bool overlap = d < s + length && s < d + length;
  return overlap ? std::memmove(destination, source, length) : std::memcpy(destination, source, length);
}

void* Fill(void* buffer, size_t length, int value) { return std::memset(buffer, value, length); }

void* Allocate(size_t size, unsigned flags) {
  // Size 0 is raised to 1, so null can only mean out of memory.
  return (flags & kAllocateZeroed) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
}

void* Reallocate(void* pointer, size_t size) { return std::realloc(pointer, size ? size : 1); }

void Free(void* pointer) { std::free(pointer); }

}  // namespace Corvanta::Memory
