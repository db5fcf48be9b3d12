#include "base/log/perfile/internal/ModuleHook.h"

namespace Corvanta::Log::internal {

// The module registry is not in the tree yet; until it is, the module is
// shut down by nobody and the process exit closes its files.
void RegisterModule(void (*)()) {}

}  // namespace Corvanta::Log::internal
