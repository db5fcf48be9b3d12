#pragma once

#include <sys/types.h>

#include <string>

namespace peers::agent {

// True when the user may write the folder, or make it: the nearest of it and
// the folders above it that exists grants them write and search access.
// The Agent writes with its own rights, so it checks whose request it runs.
bool UserMayWrite(const std::string& folder, uid_t user);

}  // namespace peers::agent
