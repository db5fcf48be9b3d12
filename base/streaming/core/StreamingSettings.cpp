/*
 * Keeps the process-wide chunk size in one atomic, relaxed because no other data is published
 * through it.
 */
#include "base/streaming/core/StreamingSettings.h"

#include <atomic>

namespace Corvanta::Streaming {
namespace {
std::atomic<uint32_t> g_chunkSize{kDefaultChunkSize};
}

uint32_t GetChunkSize() { return g_chunkSize.load(std::memory_order_relaxed); }

void SetChunkSize(uint32_t size) { g_chunkSize.store(size, std::memory_order_relaxed); }

}  // namespace Corvanta::Streaming
