#pragma once

#include <string>
#include <vector>

namespace qhav::log {

// Enables logging and registers a FileSink on directory/<name with the UTC
// time inserted>, a new file of its own: when that name exists, "-2", "-3"...
// go before the extension. The directory must exist. True when the file opened, its
// path then in *openedPath; otherwise errno says why.
bool AddFileSink(const std::string& directory, const std::string& fileName, std::string* openedPath = nullptr);

// Deletes the directory's ".log" files of the given name prefixes that are
// older than 14 days, and all but the newest 15 of each prefix.
void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& prefixes);

// "dir/name.log" -> "dir/name-YYYYmmddTHHMMSS.log" (current UTC time); a name
// without an extension gets "-" and the time appended.
std::string MakeTimestampedFileName(const std::string& path);

}  // namespace qhav::log
