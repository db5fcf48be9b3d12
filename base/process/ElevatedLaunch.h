#pragma once

namespace Corvanta::Process {

// The body of the launch helper that the elevation back end starts with
// administrator rights (platform/elevation/LaunchHelper.h): opens the program,
// checks the opened file against its bundle's signature when asked, and starts
// that descriptor. Returns only when it could not start it, with the exit code
// the helper ends with; the reason has gone out on the report channel.
int RunElevatedLaunch(int argc, const char* const* argv);

}  // namespace Corvanta::Process
