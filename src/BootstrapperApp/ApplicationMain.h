#pragma once

#include "src/BootstrapperGui/BootstrapControl.h"

namespace Bootstrapper {

// The application main loop: connects to the window system, makes the
// delegate with its window and controller (which makes the bootstrap object
// through the factory), and runs until the application ends. A termination
// signal is taken as the user's quit. The process's exit status: 0 when the
// run ended without an error, kExitAfterError when it showed one,
// kExitNoDisplay without a display.
int ApplicationMain(int argc, char** argv, BootstrapFactory makeBootstrap);

constexpr int kExitAfterError = 1;
constexpr int kExitNoDisplay = 2;

}  // namespace Bootstrapper
