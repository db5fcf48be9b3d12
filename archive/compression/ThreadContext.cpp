/*
 * Serves codec allocations from one 300000-byte arena per thread and falls back to the heap when a
 * block does not fit. ArenaAlloc only moves arenaTop up; ArenaFree tells the two kinds of block
 * apart by address, so both must get the same context.
 */
#include "archive/compression/ThreadContext.h"

#include <cstdlib>
#include <memory>

namespace System_SComp {
namespace {

// Blocks keep the platform's strictest alignment: the codecs place 64-bit
// fields and pointers in them.
constexpr size_t kAlignment = alignof(std::max_align_t);

struct ContextOwner {
  ThreadContext context;
  ~ContextOwner() { std::free(context.arena); }
};

thread_local std::unique_ptr<ContextOwner> t_context;

}  // namespace

ThreadContext* GetCurrentThreadContext() {
  if (!t_context) {
    auto owner = std::make_unique<ContextOwner>();
    owner->context.arena = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, ThreadContext::kArenaSize));
    // t_context is still empty here, so the next call tries again.
    if (owner->context.arena == nullptr) return nullptr;
    owner->context.arenaTop = owner->context.arena;
    t_context = std::move(owner);
  }
  return &t_context->context;
}

void ReleaseThreadContext() { t_context.reset(); }

void* ArenaAlloc(void* opaque, unsigned count, unsigned size) {
  auto* context = static_cast<ThreadContext*>(opaque);
  // Rounded up to the alignment: 3 items of 7 bytes take 32 bytes when it is 16.
  const size_t bytes = (static_cast<size_t>(count) * size + kAlignment - 1) / kAlignment * kAlignment;
  const size_t left = static_cast<size_t>(context->arena + ThreadContext::kArenaSize - context->arenaTop);
  // Strictly less keeps arenaTop below the arena's end, so even a zero-byte block passes
  // ArenaFree's range test.
  if (bytes < left) {
    void* block = context->arenaTop;
    context->arenaTop += bytes;
    return block;
  }
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void ArenaFree(void* opaque, void* pointer) {
  auto* context = static_cast<ThreadContext*>(opaque);
  auto* p = static_cast<uint8_t*>(pointer);
  if (p == nullptr || (p >= context->arena && p < context->arena + ThreadContext::kArenaSize)) return;
  std::free(p);
}

}  // namespace System_SComp
