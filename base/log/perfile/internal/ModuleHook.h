#pragma once

namespace Corvanta::Log::internal {

// Takes the start-up use of "Corvanta::Log" in the module registry with the
// given shutdown function, recording that it uses "Corvanta::Time".
void RegisterModule(void (*shutdown)());

}  // namespace Corvanta::Log::internal
