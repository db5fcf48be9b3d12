/*
 * Opens a file by name as a stream and hands it back in a new handle. GetFileBlockEntry decides
 * where the file is: an entry in an archive's tables is checked and opened through OpenStoredFile,
 * a path on disk through OpenDiskStream. The archive found by the lookup is held by an ArchiveRef
 * while the stream is opened, and letting go of it can still fail the open. From the lookup on,
 * failures collect in one error code, so the stream is released and the error set in one place.
 */
#include "archive/lookup/OpenByName.h"

#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/io/FileStream.h"
#include "archive/lookup/FileLookup.h"
#include "archive/tables/Tables.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"

using Corvanta::Ulvik::PushErrorText;

namespace {

constexpr uint32_t kEntryCompressedOrEncrypted = 0x1FFF00;
// The caller's flag bits that reach the open mode unchanged; the mask drops the rest before
// FileStream::Open sees them.
constexpr uint32_t kDiskOpenPassThrough = 0x40 | 0x80 | 0x8000 | Corvanta::File::MODE_LOCK_EXCLUSIVE;

System_Ulvik::FileStream* OpenDiskStream(const char* path, uint32_t flags) {
  const int32_t mode = (flags & kLookupDiskWritable) ? Corvanta::File::MODE_UPDATE_EXISTING_SHARED
                                                     : Corvanta::File::MODE_READ_EXISTING_SHARED;
  const uint32_t stack =
      System_Ulvik::IOSTACK_OS_FILE | ((flags & kLookupLocked) ? uint32_t{System_Ulvik::IOSTACK_LOCKED} : 0u);
  return System_Ulvik::FileStream::Open(stack, path, static_cast<uint32_t>(mode) | (flags & kDiskOpenPassThrough));
}

// The stream of a file found in an archive's tables, or null.
System_Ulvik::FileStream* OpenStoredFile(Archive* owner, ArchiveHandle found, const char* name, int32_t blockIndex,
                                         uint32_t flags, PrepareForChange prepareForChange) {
  uint32_t stack = (flags & kLookupLocked) ? uint32_t{System_Ulvik::IOSTACK_LOCKED} : 0u;
  if (flags & kLookupForChange) {
    // The preparation sets checksum flags of its own; the file keeps the archive's.
    const uint32_t checksums = owner->checksumFlags;
    if (prepareForChange == nullptr || !prepareForChange(owner)) return nullptr;
    if (checksums & (1 | 4)) stack |= System_Ulvik::IOSTACK_ATTRIBUTES;
  }
  // Read after the preparation, so a change it makes to this entry is seen here.
  const BlockEntry entry = GetBlockEntry(owner, static_cast<uint32_t>(blockIndex));
  // A delta file is read through its patch chain; a file with an expected
  // digest is checked by the attributes layer while the check is on.
  if (entry.flags & BLOCK_DELTA_MASK) stack |= System_Ulvik::IOSTACK_METADATA;
  if (entry.expectedDigestMark && SFileGetSettings()->expectedDigestCheck != 0 && !(flags & kLookupNoDigestLayer))
    stack |= System_Ulvik::IOSTACK_ATTRIBUTES;
  // An owner found under its own handle is passed as 0; only a differing handle is passed on.
  const uint64_t ownerHandle = found != owner->handle ? found : 0;
  return System_Ulvik::OpenArchiveFileStream(owner, name, static_cast<uint32_t>(blockIndex), flags, ownerHandle, stack);
}

}  // namespace

// The function try block turns an exception into a return of 0; *file is then still null, because
// it gets its handle in the last step before the return.
int32_t OpenFileByName(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                       ArchiveFileHandle** file, const int32_t* presetBlockIndex, uint64_t expectedStoredSize,
                       PrepareForChange prepareForChange) try {
  if (file == nullptr) return 0;
  *file = nullptr;
  if (name == nullptr) name = "";
  ArchiveHandle found = 0;
  Archive* held = nullptr;
  // -1 tells the lookup that no block was preset; afterwards the variable holds the block to open.
  int32_t blockIndex = presetBlockIndex != nullptr ? *presetBlockIndex : -1;
  char path[kLookupPathSize];
  const int32_t lookup =
      GetFileBlockEntry(handle, name, expectedDigest, flags, &found, &held, &blockIndex, path, expectedStoredSize);
  ArchiveRef owner(held);
  uint32_t error = 0;
  int32_t result = 0;
  System_Ulvik::FileStream* stream = nullptr;
  if (lookup == kLookupInArchive) {
    // An entry neither compressed nor encrypted must store exactly its file size: 100 stored bytes
    // for a file of 120 are refused.
    const BlockEntry entry = GetBlockEntry(owner.Get(), static_cast<uint32_t>(blockIndex));
    // Sizes the archive cannot hold would only size allocations.
    if (!(entry.flags & BLOCK_EXISTS) ||
        (!(entry.flags & kEntryCompressedOrEncrypted) && entry.storedSize != entry.fileSize) ||
        !EntrySizesAllowed(owner.Get(), entry.storedSize, entry.fileSize, entry.flags)) {
      error = SFILE_ERROR_FILE_INVALID;
    } else {
      stream = OpenStoredFile(owner.Get(), found, name, blockIndex, flags, prepareForChange);
      if (stream == nullptr) error = SFILE_ERROR_FILE_IO_ERROR;
      result = 1;
    }
  } else if (lookup == kLookupInDirectoryArchive || lookup == kLookupOnDisk) {
    stream = OpenDiskStream(path, flags);
    if (stream == nullptr) error = SFILE_ERROR_FILE_IO_ERROR;
    result = 2;
  } else {
    error = SFILE_ERROR_FILE_NOT_FOUND;
  }
  // Must come before the handle is made: when the release fails, the opened stream is given up
  // below and the caller gets an error.
  if (owner && !owner.Reset() && stream != nullptr && error == 0) error = SFILE_ERROR_FILE_IO_ERROR;
  if (error != 0) {
    if (stream != nullptr) stream->Release();
    SFileSetLastError(error);
    // A null name was replaced by an empty one above, so reading its first character is valid
    // here; an empty name pushes no text.
    if (name[0] != '\0') PushErrorText(error, "SFileOpenFileEx - %s", name);
    return 0;
  }
  *file = new ArchiveFileHandle{stream};
  return result;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenFileEx");
  return 0;
}
