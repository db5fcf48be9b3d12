#pragma once

#include <cstdint>
#include <string>

#include "archive/frame/Archive.h"

// The side file that holds an archive's header and tail while the archive is
// being changed, so that a change cut short can be undone at the next open.
std::string WriteCacheBackupName(const char* path);
bool IsWriteCacheEnabled(const Archive* archive);
const char* GetStreamName(const ArchiveFileHandle* file);

// Saves header and tail of a writable archive (before its first change);
// false when the backup could not be written whole (none is left behind).
bool WriteWriteCacheBackup(Archive* archive);
// Restores header and tail from a valid backup of the file and cuts the file
// back to the saved end.
// True only when a backup was replayed. Records that do not fit the file
// are refused; a valid backup whose replay failed is kept.
bool ReplayWriteCacheBackup(ArchiveFileHandle* file);
// The same for the archive file at `path`, opened for this alone.
bool ReplayWriteCacheBackupAt(const char* path);
void RemoveWriteCacheBackup(const char* path);

// Where the backup's tail region starts (relative to the header): the first
// special file or table; the archive end when there are none.
uint64_t ComputeBackupTail(Archive* archive);
