#pragma once

#include <cstdint>

namespace kavo::test {

// Calls at which a test process can be made to die, as if killed there.
enum class KillCall {
  kRename,  // matched on the source path
  kPwrite,  // matched on the path of the descriptor written
};

// Arms one kill in the calling process (meant for a forked child): the nth
// call (counting from 1) of that kind whose path ends with the suffix ends
// the process with SIGKILL, before the call is made or just after it
// succeeded. The calls are interposed at link time, the way a preloaded
// shim would, so that a forked child needs no exec.
void KillAt(KillCall call, const char* pathSuffix, uint32_t nth, bool afterTheCall);

// Forgets an armed kill.
void Disarm();

}  // namespace kavo::test
