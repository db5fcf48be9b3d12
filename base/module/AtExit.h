#pragma once

#include <cstddef>

// The process's table of exit handlers: clean-up that runs once, newest
// first, after the exit-time destructors of the program's static objects.
namespace crv {

inline constexpr size_t kMaxExitHandlers = 512;

using ExitHandler = void (*)(void* argument);

// False once the handlers have begun to run or when the table is full; the
// caller then goes without clean-up.
bool AtExit(ExitHandler function, void* argument);

// Runs every registered handler, newest first, each once; from then on
// AtExit refuses. Called at process exit; safe to call earlier.
void RunExitHandlers();

namespace internal {
// Entries in use (tests).
size_t ExitHandlerCount();
}  // namespace internal

}  // namespace crv
