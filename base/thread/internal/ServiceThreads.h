#pragma once

namespace Corvanta::Thread::internal {

// The watchdog and the timer service run until these clear their running
// flags; each returns once its thread has left its loop.
void StopWatchdog();
void StopTimers();

}  // namespace Corvanta::Thread::internal
