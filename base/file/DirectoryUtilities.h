#pragma once

#include "base/file/DirectoryEntry.h"

namespace Corvanta::File {

// True only when the directory could be listed and holds no entry.
bool IsDirectoryEmpty(const char* path);

// Removes everything below a directory; false when the path is not a
// directory or anything could not be removed. Links inside the tree are
// removed as links and never followed.
bool RemoveDirectoryContents(const char* path, bool clearReadOnly);
// The contents, then the directory itself.
bool RemoveDirectoryTree(const char* path, bool clearReadOnly);

// Calls back every file of one directory, then every subdirectory (in the
// order met). Does not descend.
bool ForEachDirectoryEntry(const char* path, void* userData, DirectoryCallback callback, bool noFollow);

}  // namespace Corvanta::File
