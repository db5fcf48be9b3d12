/*
 * Builds an archive record over a disk stream, gives it a slot in the library state and then lets
 * OpenArchive read it. The path variant only opens the stream first; a null stream yields false
 * and a zero handle.
 */
#include "archive/testsupport/ArchiveOpener.h"

#include <cstdio>

#include "archive/format/OpenArchive.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "base/file/OpenMode.h"

namespace archive_testing {

bool OpenArchiveOnStream(System_Ulvik::FileStream* disk, const char* name, uint32_t flags, ArchiveHandle* handle,
                         uint32_t priority) {
  *handle = 0;
  if (disk == nullptr) return false;
  auto* archive = new Archive;
  archive->stream = new ArchiveFileHandle{disk};
  archive->priority = priority;
  archive->sequence = NextArchiveSequence();
  archive->openFlags = flags;
  std::snprintf(archive->name, sizeof archive->name, "%s", name);
  if (!AllocateArchiveSlot(GetLibraryState(), archive, nullptr)) {
    delete archive;
    return false;
  }
  // The slot must exist before this point. OpenArchive runs with a count of one, and a failed open
  // sets it back to zero before ReleaseArchive gets the record.
  archive->openCount.store(1);
  if (!OpenArchive(archive, flags, handle)) {
    archive->openCount.store(0);
    ReleaseArchive(archive);
    *handle = 0;
    return false;
  }
  return true;
}

bool OpenArchivePath(const std::string& path, uint32_t flags, ArchiveHandle* handle, uint32_t priority) {
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(System_Ulvik::IOSTACK_OS_FILE, path.c_str(),
                                                                  Corvanta::File::MODE_READ_EXISTING_SHARED);
  return OpenArchiveOnStream(disk, path.c_str(), flags, handle, priority);
}

}  // namespace archive_testing
