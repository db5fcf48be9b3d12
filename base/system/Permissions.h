#pragma once

#include <string>

namespace Corvanta::System {

// Access flags.
enum : unsigned {
  kAccessRead = 1,
  kAccessWrite = 2,
  kAccessSearch = 4,
};

// The owner's rights: read 0400, write 0200 without the immutable flag,
// execute or search 0100. False when the path cannot be examined.
bool CheckPathAccess(const char* path, unsigned flags);
// Everyone's rights: 0444; 0222 without the immutable flag; 0111.
bool CheckPathAccessForAll(const char* path, unsigned flags);
bool ClearImmutableFlags(const char* path);
// True at once when everyone already has the rights; otherwise clears the
// immutable flag, sets the mode and checks again. A symbolic link is never
// followed: it fails.
bool RepairPathAccess(const char* path, unsigned mode, unsigned flags);
// Repairs a folder (0777, read/write/search for all) or a file (0666) and what
// lies below it, down to ten listed levels; ".DS_Store" keeps its mode. Links
// inside are left alone and never followed. True when every item was repaired.
bool MakeWritableRecursive(const char* path, bool directory);
// Gives the owner of one path what an install needs (read and write, and
// search on a folder) and changes nothing else of its mode: others' rights
// and the special bits stay as they were. Clears the immutable flag. A
// symbolic link is never followed: it fails. Nothing below a folder is touched.
bool RepairOwnerAccess(const char* path);
// The same for what a descriptor (O_PATH will do) names.
bool RepairOwnerAccess(int fd);

std::string GetSharedMakerFolder();
std::string GetPreferencesFolder();
std::string GetMakerFolder(bool usePreferences);
bool RepairMakerFolder(bool usePreferences);
bool IsMakerFolderReadable(bool usePreferences);
bool IsRoot();

}  // namespace Corvanta::System
