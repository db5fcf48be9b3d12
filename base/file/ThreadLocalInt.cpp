/*
 * Keeps one heap integer per thread and slot, starting at zero, with DestroyInt as the slot's
 * matching cleanup.
 */
#include "base/file/ThreadLocalInt.h"

namespace Corvanta {
namespace {

void* CreateInt(void*) { return new int32_t(0); }
void DestroyInt(void* value) { delete static_cast<int32_t*>(value); }

}  // namespace

int32_t* GetThreadLocalInt(ThreadLocalStorage& slot) {
  return static_cast<int32_t*>(slot.GetOrCreate(CreateInt, nullptr, DestroyInt));
}

}  // namespace Corvanta
