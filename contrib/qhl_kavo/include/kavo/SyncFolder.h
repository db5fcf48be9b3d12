#pragma once

#include <string>

namespace kavo {

// Flushes a folder, so that the names created, renamed or removed in it
// survive a power cut. True also where the file system cannot flush folders.
bool SyncFolder(const char* folder);
// The same for the folder that holds path.
bool SyncFolderOf(const std::string& path);

}  // namespace kavo
