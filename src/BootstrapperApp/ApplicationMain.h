#pragma once

#include "src/BootstrapperGui/BootstrapControl.h"

namespace Bootstrapper {

// The application main loop: connects to the window system, makes the
// delegate with its window and controller (which makes the bootstrap object
// through the factory), and runs until the application ends. A termination
// signal is taken as the user's quit. The process's exit status.
int ApplicationMain(int argc, char** argv, BootstrapFactory makeBootstrap);

}  // namespace Bootstrapper
