#pragma once

#include <sys/types.h>

#include <string>

namespace Corvanta::Process {

// The body of the launch helper that the elevation back end starts with
// administrator rights (platform/elevation/LaunchHelper.h). It makes folders
// for the invoking user, or opens a program, checks the opened file against
// its bundle's signature under the anchors beside the helper, and starts that
// descriptor. Returns the exit code the helper ends with when it does not
// start a program; what happened has gone out on the report channel.
int RunElevatedLaunch(int argc, const char* const* argv);

// Makes the folder, with every missing folder above it, for the user: from
// the root down, each part opened beneath the one before without following a
// link, so that nothing the user can change leads the making elsewhere; each
// folder this makes (mode 0755) is handed to the user. A folder that was
// there already is left as it is and counts only when it is the user's. 0,
// or the errno of what failed (EEXIST: it is there and someone else's).
int MakeFolderForUser(const std::string& path, uid_t user, gid_t group);

}  // namespace Corvanta::Process
