#pragma once

#include <cstddef>

// The base library's memory wrappers (the "Corvanta::Memory" module).
namespace Corvanta::Memory {

inline constexpr unsigned kAllocateZeroed = 0x1;

void* Malloc(size_t size);
// memmove when the ranges overlap, memcpy otherwise; returns the destination.
void* Move(void* destination, const void* source, size_t length);
// memset, with the length before the value.
void* Fill(void* buffer, size_t length, int value);

// Zero-filled when flags has kAllocateZeroed; null when out of memory.
void* Allocate(size_t size, unsigned flags);
void* Reallocate(void* pointer, size_t size);
// Null is allowed.
void Free(void* pointer);

}  // namespace Corvanta::Memory
