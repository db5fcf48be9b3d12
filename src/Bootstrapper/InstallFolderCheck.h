#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/Bootstrapper/SetupErrors.h"

namespace Bootstrapper {

// The longest install folder the client's files can be laid out below.
constexpr size_t kMaxInstallFolderLength = 1023;

// 0 when the client may be installed into the folder; kFormPathTooLong for a
// path of 1024 characters or more; kFormFolderUnusable for a folder inside an
// application bundle (a component ending in ".app") or inside one of the
// setup program's own folders.
uint32_t CheckInstallFolder(const std::string& folder, const std::vector<std::string>& ownFolders);

}  // namespace Bootstrapper
