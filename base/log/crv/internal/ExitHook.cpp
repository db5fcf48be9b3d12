#include "base/log/crv/internal/ExitHook.h"

namespace crv::internal {

// The exit-handler table is not in the tree yet; until it is, the core's
// clean-up is simply not registered and the process exit reclaims it.
bool RegisterExitHandler(void (*)(void*), void*) {
    return false;
}

}  // namespace crv::internal
