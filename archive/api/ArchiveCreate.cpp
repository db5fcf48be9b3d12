/*
 * Builds new, empty archives. SFileCreateArchive does the work on a stream that is already open:
 * it checks the parameters, claims a record and a slot, fills in the header, marks the tables
 * empty and writes the header out. The two other entry points first make the disk file from a
 * path, hand it over and then drop their own hold on it, since the record keeps a stream reference
 * of its own. The caller's handle is cleared first and set last, so a failed call leaves 0 there.
 */
#include "archive/api/ArchiveCreate.h"

#include <cstdio>

#include "archive/api/FileOpen.h"
#include "archive/api/UserData.h"
#include "archive/format/ArchiveHeader.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/listfile/Listfile.h"
#include "archive/tables/Tables.h"
#include "archive/write/ArchiveSpace.h"
#include "archive/write/WriteCacheBackup.h"
#include "archive/write/WriteChanges.h"
#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"

using Corvanta::Ulvik::ReportError;
using Corvanta::Ulvik::ReportThreadError;

namespace {

constexpr uint32_t kNewHashCount = 65536;
constexpr uint32_t kMaxSectorShift = 22;

// The size must be a power of two from 512 up to 512 << 22, which is 2147483648 and still fits in
// 32 bits. The header stores it as a shift of 512, so 4096 passes while 5000, which no shift can
// express, is refused.
bool ValidSectorSize(uint32_t size) {
  return size >= 512 && size <= (512u << kMaxSectorShift) && (size & (size - 1)) == 0;
}

}  // namespace

void InitPreallocateRequest(Corvanta::File::PreallocateRequest* request) {
  *request = Corvanta::File::PreallocateRequest{};
}

// The caller sets openFlags before this call: the value is saved, the rest is reset and the value
// is put back, so it must be initialised. The 16384-byte sector chosen here differs from the 4096
// that null parameters give in SFileCreateArchive.
void InitArchiveCreateInfo(ArchiveCreateInfo* info) {
  const uint32_t flags = info->openFlags;
  *info = ArchiveCreateInfo{};
  info->parameters.sectorSize = 16384;
  info->openFlags = flags;
}

bool SFileCreateArchive(ArchiveFileHandle* file, const char* path, uint32_t priority, uint32_t userDataSize,
                        ArchiveHandle* handle, const ArchiveCreateParameters* parameters) try {
  *handle = 0;
  if (path == nullptr) path = "";
  const ArchiveCreateParameters defaults;
  const ArchiveCreateParameters& p = parameters != nullptr ? *parameters : defaults;
  // Refused up front: what the reader could not take back.
  if (file == nullptr || file->stream == nullptr || !ValidSectorSize(p.sectorSize) ||
      p.rawChunkSize > System_Ulvik::Header::kMaxRawChunkSize) {
    ReportError(SFILE_ERROR_INVALID_PARAMETERS, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path);
    return false;
  }
  auto* archive = new Archive;
  archive->priority = priority;
  archive->sequence = NextArchiveSequence();
  // A record that gets no slot is deleted directly; once it has one, the failure exits below go
  // through ReleaseArchive.
  if (!AllocateArchiveSlot(GetLibraryState(), archive, nullptr)) {
    delete archive;
    ReportThreadError(SFILE_ERROR_OUT_OF_HANDLES, "SFileCreateArchive - Out of Archive Handles - %s", path);
    return false;
  }
  archive->openFlags = ARCHIVE_OPEN_WRITE_BACKUP;
  std::snprintf(archive->name, sizeof archive->name, "%s", path);
  file->stream->AddRef();
  archive->stream = new ArchiveFileHandle{file->stream};
  archive->creation.sectorSize = p.sectorSize;
  archive->creation.reserved = p.reserved;
  archive->creation.tablesCompressed = p.compressTables;
  archive->creation.newerFormat = p.largeFormat;
  archive->creation.truncate = p.setSizeOnWrite;
  archive->creation.minimumFileSize = p.minimumFileSize;
  archive->creation.rawChunkSize = p.rawChunkSize;
  archive->checksumFlags = 5;
  archive->compressionMethods = {2};
  ArchiveHeaderFields& h = archive->header;
  // Only the 208-byte header has room for the chunk size and the table digests.
  h.version = p.largeFormat || p.rawChunkSize > 0 ? 3 : 1;
  h.rawChunkSize = p.rawChunkSize > 0 ? p.rawChunkSize : 0;
  h.headerSize = h.version == 3 ? System_Ulvik::Header::kSizeV3 : System_Ulvik::Header::kSizeV1;
  uint16_t shift = 0;
  // Counts the halvings down to 512: 4096 / 512 is 8, which goes 8, 4, 2, 1 and gives shift 3,
  // while 512 itself gives 0. The result is exact because ValidSectorSize lets nothing but powers
  // of two through.
  for (uint32_t units = p.sectorSize / 512; units > 1; units /= 2) ++shift;
  h.sectorShift = shift;
  archive->createdHere = true;
  // Positions count from the start of the file while the place of the header is being settled. The
  // shift becomes the header's offset further down, before the header is written.
  archive->DiskStream()->dataShift = 0;
  if (userDataSize > 0) {
    if (!ReserveUserData(archive, userDataSize)) {
      ReleaseArchive(archive);
      return false;
    }
  } else {
    archive->headerOffset = 0;
    archive->archiveEnd = h.headerSize;
  }
  archive->DiskStream()->dataShift = archive->headerOffset;
  // Positions count from the header; the tables follow it.
  h.archiveSize = h.hashTablePosition = h.blockTablePosition = h.headerSize;
  MarkTablesEmpty(archive, kNewHashCount);
  bool ok = WriteArchiveHeader(archive);
  if (ok && IsWriteCacheEnabled(archive)) ok = WriteWriteCacheBackup(archive);
  if (!ok) {
    ReleaseArchive(archive);
    return false;
  }
  archive->backupTail = h.headerSize;
  // Set only after the header is written: the failure exits above release a record that has not
  // been given this callback, so an unfinished archive is not written out as a changed one.
  archive->closeCallback = WriteArchiveChanges;
  archive->listfile = new ListfileObject;
  archive->nameList = new std::vector<NameListEntry>;
  archive->nameListUsers = 1;
  archive->listfileComplete = 1;
  ComputeUsedEnd(archive, h.headerSize);
  archive->openCount.store(1);
  *handle = archive->handle;
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCreateArchive");
  return false;
}

bool SFileCreateArchiveFile(const char* path, uint32_t priority, uint32_t userDataSize, ArchiveHandle* handle,
                            const ArchiveCreateParameters* parameters) try {
  *handle = 0;
  if (path == nullptr) path = "";
  // The writer lock comes before the file is emptied: an archive another
  // writer holds is left alone.
  System_Ulvik::FileStream* disk = System_Ulvik::FileStream::Open(
      System_Ulvik::IOSTACK_OS_FILE, path,
      static_cast<uint32_t>(Corvanta::File::MODE_UPDATE_NEW | Corvanta::File::MODE_LOCK_EXCLUSIVE));
  if (disk == nullptr) {
    ReportError(SFILE_ERROR_INVALID_PARAMETERS, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path);
    return false;
  }
  // A backup left by an archive this file held before has nothing to restore now.
  RemoveWriteCacheBackup(path);
  ArchiveFileHandle cell{disk};
  const bool ok = SFileCreateArchive(&cell, path, priority, userDataSize, handle, parameters);
  disk->Release();
  // The open above has already emptied the file, so there is no former content left to keep and it
  // is deleted. A failed open returns earlier and deletes nothing.
  if (!ok) {
    ReportError(SFILE_ERROR_INVALID_PARAMETERS, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path);
    Corvanta::File::Delete(path);
  }
  return ok;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCreateArchiveFile");
  return false;
}

namespace {

constexpr uint32_t kCreateExFlags = 0x407;
constexpr int32_t kCreateErrorCode = 3;
constexpr int32_t kFileErrorCategory = 1;

// Works in two opens: the first, or the preallocation, only brings the file into being, and the
// one the archive is built on comes from SFileOpenFileEx with archive 0.
bool CreateArchiveEx(const char* path, ArchiveHandle* handle, ArchiveCreateInfo* info) {
  // Read as open modes: create or empty the file for reading and writing; as
  // lookup flags: the path is a disk file, opened writable, with no digest check.
  // Both opens take the writer lock first, so an archive another writer
  // holds is neither emptied nor taken over.
  const uint32_t flags = info->openFlags | kCreateExFlags | Corvanta::File::MODE_LOCK_EXCLUSIVE;
  const auto mode = static_cast<int32_t>(flags);
  if (flags & (Corvanta::File::MODE_PREALLOCATE_FAST | Corvanta::File::MODE_PREALLOCATE_SLOW)) {
    if (!Corvanta::File::Preallocate(path, mode, &info->preallocate)) return false;
  } else {
    Corvanta::File::Handle* disk = nullptr;
    const bool made = Corvanta::File::Open(path, mode, &disk);
    if (made) Corvanta::File::Close(disk);
    // Tells about the file, not the archive: it stays kCreateFileMade when a later step fails.
    info->preallocate.result = made ? kCreateFileMade : kCreateFileNotMade;
    if (!made) return false;
  }
  ArchiveFileHandle* file = nullptr;
  if (SFileOpenFileEx(0, path, nullptr, flags, &file, nullptr, kAnyStoredSize) == kLookupNotFound || file == nullptr)
    return false;
  // A backup left by an archive this file held before has nothing to restore now.
  RemoveWriteCacheBackup(path);
  const bool ok = SFileCreateArchive(file, path, info->priority, info->userDataSize, handle, &info->parameters);
  SFileCloseFile(file);
  return ok;
}

}  // namespace

bool SFileCreateArchiveEx(const char* path, ArchiveHandle* handle, ArchiveCreateInfo* info) try {
  *handle = 0;
  // A null or empty path fails without recording an error, whereas a failure of CreateArchiveEx
  // sets the error code and pushes a message with the path, cut to fit the buffer.
  if (path == nullptr || path[0] == '\0') return false;
  if (CreateArchiveEx(path, handle, info)) return true;
  char message[1100];
  std::snprintf(message, sizeof message, "SFileCreateArchive - %s", path);
  Corvanta::SetLastError(kCreateErrorCode);
  Corvanta::PushError(kCreateErrorCode, message, kFileErrorCategory);
  return false;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileCreateArchiveEx");
  return false;
}
