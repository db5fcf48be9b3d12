#pragma once

#include <zlib.h>

namespace kavo {

// zlib allocator hooks: the 32 KiB and 64 KiB requests zlib makes most come
// from small fixed pools, everything else (and pool overflow) from the heap.
voidpf ZlibAlloc(voidpf opaque, uInt items, uInt size);
void ZlibFree(voidpf opaque, voidpf address);
void SetPoolAllocator(z_stream& stream);

}  // namespace kavo
