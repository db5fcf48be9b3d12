#pragma once

#include <cstdint>

namespace Bootstrapper {

// What the run has done and what it still means to do: the states set these
// as they go and the recoveries of the error handling read and set them. The
// flags are only ever set and the counters only grow, which bounds the
// recoveries of one run.
struct RunFlags {
  // The Agent is on disk: present at the extraction, or installed by it.
  bool agentReady = false;
  // An Agent update failed once and was skipped.
  bool agentUpdateFailed = false;
  // The recovery of a failed client update has run once.
  bool clientUpdateRetried = false;
  // The patch service was asked for a newer setup program in this run.
  bool selfUpdateChecked = false;
  // The self-update check is to be made.
  bool selfUpdateWanted = false;
  // The Agent is to be asked to update itself, and whether it was.
  bool agentUpdateWanted = false;
  bool agentUpdateRequested = false;
  // An outdated client is to be updated, and whether the Agent was asked to.
  bool clientUpdateWanted = false;
  bool clientUpdateRequested = false;
  // The check for an installed but unregistered client has run.
  bool unregisteredClientChecked = false;
  // Administrator rights were asked for, which a run does once.
  bool administratorAskedFor = false;
  // Recoveries of the unregistered-client check so far.
  int32_t unregisteredClientRetries = 0;
  // Errors handled by the state machine so far.
  int32_t exceptionCount = 0;
};

}  // namespace Bootstrapper
