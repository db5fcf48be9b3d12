#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace Corvanta::Debug::testing {

// A child program run to its end: what it printed (its own and its children's
// standard output and error, until every writer closed them) and how it ended.
struct ChildRun {
  std::string output;
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;  // the signal that ended it, when it did not exit
};

// Runs argv with extra environment entries ("NAME=value"), core dumps off and
// no signal blocked. With a signal to send, it is sent once the child printed
// "ready". A stack limit other than 0 is the child's (RLIM_INFINITY: none).
// Everything is bounded by a generous time limit after which the child is
// killed.
ChildRun RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                  int signalAfterReady = 0, rlim_t stackLimit = 0);

}  // namespace Corvanta::Debug::testing
