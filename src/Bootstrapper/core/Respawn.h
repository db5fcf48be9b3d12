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
  RESTART_ELEVATE = 2,       // this program again, with administrator rights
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
  // The window must not show the bootstrap screen while this run ends.
  bool holdWindow = false;
};

// Builds the new copy's command line from the current one (which is left
// unchanged). Throws BootstrapperException 35 (36 for the desktop app's own
// tool) when an elevated copy asks for elevation again.
RestartPlan PlanRestart(const RestartRequest& request, const InstallerCommandLine& current, Locator& locator);

// The options an elevated copy is given; everything else of the command line,
// unrecognised arguments included, stays with the unprivileged run.
const std::set<std::string>& ElevatedCopyOptions();

// Starts the program with the command line's arguments after checking its
// code signature; true when it was started.
bool Respawn(const std::string& program, const CommandLine& commandLine, bool elevate);

// Respawn of the plan; throws BootstrapperException 91 when it fails.
void PerformRestart(const RestartPlan& plan);

// The exit status of the run: the copy the last respawn started carries it on,
// so whoever started the program learns how that copy ended (waiting for it);
// without one, ownStatus. A copy ended by a signal gives 128 + the signal.
int WaitForRespawnedCopy(int ownStatus);

}  // namespace Bootstrapper
