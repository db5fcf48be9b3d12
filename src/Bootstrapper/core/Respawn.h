#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/Bootstrapper/InstallerCommandLine.h"

namespace Bootstrapper {

class Locator;

enum RestartReason : int32_t {
  RESTART_RUN_SETUP = 0,     // the installed setup program, newer than this one
  RESTART_RUN_ORIGINAL = 1,  // the program that started this run
  RESTART_ELEVATE = 2,       // the folders the run cannot make, made with administrator rights (no restart)
};

// "RESTART_RUN_SETUP", ... or "Unknown".
const char* RestartReasonName(int32_t reason);

// What the run knows that the new copy must be told.
struct RestartRequest {
  int32_t reason = RESTART_RUN_ORIGINAL;
  std::string sessionHash;
  std::string embeddedMetadata;
  bool setupMode = true;
};

// The copy to start: its program, its command line and how.
struct RestartPlan {
  std::string program;
  std::unique_ptr<InstallerCommandLine> commandLine;
  bool elevate = false;
};

// Builds the new copy's command line from the current one (which is left
// unchanged). No copy is ever started with administrator rights: the window
// and everything it loads stay with the user, and only the folders a run
// cannot make are made with those rights (RESTART_ELEVATE has no plan).
RestartPlan PlanRestart(const RestartRequest& request, const InstallerCommandLine& current, Locator& locator);

// Starts the program with the command line's arguments after checking its
// code signature; true when it was started.
bool Respawn(const std::string& program, const CommandLine& commandLine, bool elevate);

// Respawn of the plan; throws BootstrapperException kErrorRespawnFailed when it fails.
void PerformRestart(const RestartPlan& plan);

// The exit status of the run: the copy the last respawn started carries it on,
// so whoever started the program learns how that copy ended (waiting for it);
// without one, ownStatus. A copy ended by a signal gives 128 + the signal.
int WaitForRespawnedCopy(int ownStatus);

}  // namespace Bootstrapper
