#pragma once

#include <cstdint>

namespace Corvanta::File {
struct Handle;
}

namespace System_Ulvik {
struct FileStream;
}

// Whole writes: true only when every one of `count` bytes was written at
// `offset` (a count of 0 writes nothing and succeeds).
bool WriteFileBytes(Corvanta::File::Handle* file, const void* buffer, uint64_t offset, uint32_t count);
bool WriteStreamBytes(System_Ulvik::FileStream* stream, const void* buffer, uint64_t offset, uint32_t count);
