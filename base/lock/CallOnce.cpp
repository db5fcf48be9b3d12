/*
 * Lets the first claimant run the function while other callers poll for completion.
 */
#include "base/lock/CallOnce.h"

#include <unistd.h>

namespace Corvanta::Lock {

void CallOnce(OnceGuard* guard, void (*function)(void*), void* argument) {
  if (guard->done.load(std::memory_order_acquire)) {
    return;
  }
  if (guard->claims.fetch_add(1, std::memory_order_acq_rel) == 0) {
    function(argument);
    // Pairs with the acquire loads: a caller that reads 1 also sees the function's writes.
    guard->done.store(1, std::memory_order_release);
    return;
  }
  while (!guard->done.load(std::memory_order_acquire)) {
    usleep(1000);
  }
}

}  // namespace Corvanta::Lock
