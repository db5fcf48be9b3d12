#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Other running copies of the program, started by this user (real uid) before
// this process, whose bundle has exactly this file name (letter case aside);
// -1 when the process list cannot be read. A copy started later is left to
// yield to this one.
int32_t CountOtherInstances(const std::string& bundleFileName);

// Repairs the folder's permissions (FolderPermissions.h); false, with a
// warning, when something in it is not this user's to repair. Administrator
// rights would not mend that: they only make folders that are missing.
bool RepairPermissions(const std::string& path, int32_t depth);

// The Agent may be used only when it runs for this very user: an Agent that
// does not say whose it is counts as another user's.
bool IsAgentOfThisUser(const std::string& agentUserId, const std::string& currentUserId);

// A restart into the installed setup program is made only after an update
// that succeeded, only when that copy is newer than this one, and only once
// per command line: a copy that was itself started for that reason never
// starts another.
bool ShouldRunInstalledSetup(bool updateSucceeded, int32_t installedBuild, int32_t runningBuild,
                             bool startedAsInstalledSetup);

}  // namespace Bootstrapper
