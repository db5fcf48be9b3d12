#pragma once

namespace crv::internal {

// Registers clean-up that runs among the process's exit handlers; false when
// it cannot be registered (the caller then goes without clean-up).
bool RegisterExitHandler(void (*function)(void*), void* argument);

}  // namespace crv::internal
