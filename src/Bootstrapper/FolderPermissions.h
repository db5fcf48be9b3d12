#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Bootstrapper {

// Answers true for a file name the repair must not touch.
using RepairExclusion = std::function<bool(const char* fileName)>;

// Walks the tree at path and gives the owner back read and write (and search
// on folders) wherever it lacks them, clearing the read-only attribute of
// files on the way; a repair adds only those bits of the owner's and changes
// nothing else of a mode, and what its owner can use is left as it is. depth
// -1 walks the whole tree; otherwise folders that many levels below the root
// are checked but not listed, unless one had to be repaired, whose subtree is
// then walked whole. Links are never followed, paths are joined whole and no
// folder is walked twice. True when every check and repair succeeded; the
// walk goes on after a failure.
bool RepairFolderPermissions(const std::string& path, int32_t depth, const RepairExclusion& excluded = {});

// The default exclusion: "DS_Store" and "log" files, and "lock" files while
// archive data is streamed (their owner holds them).
bool IsRepairExcluded(const char* fileName);
bool IsRepairExcluded(const char* fileName, bool streamingEnabled);

}  // namespace Bootstrapper
