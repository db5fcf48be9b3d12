#pragma once

#include <cstddef>

// Every thread of the process runs its signal handlers on a stack of its own,
// so that a thread that overflows its stack still reaches its crash handler.
// The program's pthread_create stands in front of the C library's and gives
// each new thread that stack before its start routine runs. It is exported
// from the program, so threads that libraries start (std::thread, GLib,
// libcurl's resolver) come through it too. The sanitizers' own thread start
// is kept in front of the C library's.
namespace Corvanta::Thread {

// As large as the crash handlers ask for.
constexpr size_t kSignalStackBytes = 256 * 1024;

// True when the calling thread has a signal stack (of any size).
bool HasSignalStack();

}  // namespace Corvanta::Thread
