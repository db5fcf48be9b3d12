#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/frame/Archive.h"

// The side file that holds an archive's header and tail while the archive is
// being changed, so that a change cut short can be undone at the next open.
std::string WriteCacheBackupName(const char* path);
bool IsWriteCacheEnabled(const Archive* archive);
const char* GetStreamName(const ArchiveFileHandle* file);

// Saves header and tail of a writable archive (before its first change);
// false when the backup could not be written whole (none is left behind).
bool WriteWriteCacheBackup(Archive* archive);
// A backup's records and its copies of header and tail, as read from its file.
struct WriteCacheBackupImage {
  uint64_t headerPosition = 0;  // absolute offsets in the archive file
  uint32_t headerLength = 0;
  uint64_t tailPosition = 0;
  uint32_t tailLength = 0;
  std::vector<uint8_t> bytes;  // the whole backup file

  const uint8_t* Header() const { return bytes.data() + 24; }
  const uint8_t* Tail() const { return Header() + headerLength; }
};
// Reads the backup beside the archive file at `path`; true only for one whose
// size and digest are exact and whose records fit a file of `fileSize` bytes.
// Never changes either file.
bool LoadWriteCacheBackup(const char* path, uint64_t fileSize, WriteCacheBackupImage* image);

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
