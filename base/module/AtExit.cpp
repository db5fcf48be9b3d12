#include "base/module/AtExit.h"

#include "base/log/crv/StaticMutex.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

namespace crv {
namespace {

struct Entry {
  ExitHandler function;
  void* argument;
};

// Constant-initialised, so registrations made by any static initializer,
// however early, find the table ready.
constinit Entry g_entries[kMaxExitHandlers] = {};
constinit size_t g_count = 0;
constinit bool g_shutdownBegun = false;
constinit StaticMutex g_mutex;

void RunExitHandlersAtExit(void*) { RunExitHandlers(); }

// Registered before any ordinary static object is constructed, so it runs
// after all of their exit-time destructors (the list runs in reverse).
__attribute__((constructor(101))) void RegisterWithTheRuntime() {
  __cxa_atexit(RunExitHandlersAtExit, nullptr, &__dso_handle);
}

}  // namespace

bool AtExit(ExitHandler function, void* argument) {
  if (!function) return false;
  StaticMutex::Guard guard(g_mutex);
  if (g_shutdownBegun || g_count == kMaxExitHandlers) return false;
  g_entries[g_count++] = {function, argument};
  return true;
}

void RunExitHandlers() {
  Entry copy[kMaxExitHandlers];
  size_t n;
  {
    // When the mutex is already gone, Guard runs unlocked: nobody is left to race.
    StaticMutex::Guard guard(g_mutex);
    n = g_count;
    for (size_t i = 0; i < n; ++i) copy[i] = g_entries[i];
    g_count = 0;
    g_shutdownBegun = true;
  }
  // Outside the mutex: a handler may itself try to register, and is refused.
  while (n > 0) {
    --n;
    copy[n].function(copy[n].argument);
  }
}

namespace internal {

size_t ExitHandlerCount() {
  StaticMutex::Guard guard(g_mutex);
  return g_count;
}

}  // namespace internal

}  // namespace crv
