#pragma once

#include <atomic>
#include <cstdint>

namespace Corvanta::Lock {

// Zero-initialised, so a static guard needs no constructor to run first.
struct OnceGuard {
  std::atomic<uint8_t> done{0};
  std::atomic<uint32_t> claims{0};
};

// Runs function(argument) once per guard. The first caller runs it; callers
// that arrive while it runs wait until it has finished, so every caller
// returns after the function's effects are complete.
void CallOnce(OnceGuard* guard, void (*function)(void*), void* argument);

}  // namespace Corvanta::Lock
