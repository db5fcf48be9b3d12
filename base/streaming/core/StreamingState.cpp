/*
 * Holds the enabled flag and the installed queue as process-wide atomics; release stores pair with
 * acquire loads, so a thread that sees a queue also sees its construction.
 */
#include "base/streaming/core/StreamingState.h"

#include <atomic>

namespace Corvanta::Streaming {
namespace {
std::atomic<bool> g_enabled{false};
std::atomic<IQueue*> g_queue{nullptr};
}  // namespace

bool IsStreamingEnabled() { return g_enabled.load(std::memory_order_acquire); }

void SetStreamingEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_release); }

IQueue* GetQueue() { return g_queue.load(std::memory_order_acquire); }

void InstallQueue(IQueue* queue) { g_queue.store(queue, std::memory_order_release); }

}  // namespace Corvanta::Streaming
