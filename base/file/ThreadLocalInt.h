#pragma once

#include <cstdint>

#include "base/thread/ThreadLocalStorage.h"

namespace Corvanta {

// The calling thread's 32-bit integer held in `slot`, allocated on first
// access and freed with the thread; the owner writes it before use. Null when
// the slot's key cannot be created.
int32_t* GetThreadLocalInt(ThreadLocalStorage& slot);

}  // namespace Corvanta
