#pragma once

#include <cstddef>
#include <cstdint>

namespace System_SComp {

// Each thread's working memory for the zlib and LZMA codecs: a bump arena
// that lives for one codec call (its top is reset at the start of each), so
// the codecs' state needs no heap unless it does not fit.
struct ThreadContext {
  static constexpr size_t kArenaSize = 300000;
  uint8_t* arena = nullptr;
  uint8_t* arenaTop = nullptr;
};

// The calling thread's context, made on first use and freed when the thread ends.
ThreadContext* GetCurrentThreadContext();
void ReleaseThreadContext();

// zlib's allocation pair, with the context as zlib's opaque value.
void* ArenaAlloc(void* context, unsigned count, unsigned size);
void ArenaFree(void* context, void* pointer);

}  // namespace System_SComp
