#pragma once

#include <string>

namespace Bootstrapper {

// Opens the run's log, fileName with the time inserted, in folder: makes the
// folder when missing (a file in its place is removed first, a link is
// followed to a folder of the user's own and otherwise left alone) and prunes
// the old logs there. When no log can be written there, the run goes on but not
// blind: the reason goes to standard error, and the log into a new private
// folder of the user's temporary folder. Returns the folder the log is written
// in; empty when there is none, which standard error says too.
std::string SetUpLogFiles(const std::string& folder, const std::string& fileName);

// The log of a run that has no log folder of its own, for the reason given:
// in the private fallback folder, both announced on standard error.
std::string SetUpFallbackLog(const std::string& fileName, const std::string& reason);

}  // namespace Bootstrapper
