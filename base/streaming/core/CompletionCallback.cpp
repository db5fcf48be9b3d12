/*
 * Drops one reference and runs the completion on the thread that removes the last.
 */
#include "base/streaming/core/CompletionCallback.h"

namespace Corvanta::Streaming {

int32_t CompletionCallback::Release() {
  int32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) OnComplete();
  return count;
}

}  // namespace Corvanta::Streaming
