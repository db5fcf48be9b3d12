/*
 * Opens files by name, loads whole files into memory and tells where a name is found. The open
 * calls end in SFileOpenFileEx, which hands PrepareArchiveForWriting to the lookup; both loaders
 * share LoadInto, which opens, sizes, reads and closes in one go; the queries go straight to
 * GetFileBlockEntry and open no file. An archive that a lookup hands back held goes into an
 * ArchiveRef at once, before the result is looked at. The loaders and queries catch what is
 * thrown, report it under their own name and return a failure value.
 */
#include "archive/api/FileOpen.h"

#include <cstdlib>
#include <cstring>

#include "archive/api/FileCreate.h"
#include "archive/format/OpenArchive.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/OpenByName.h"
#include "archive/tables/Tables.h"

using Corvanta::Ulvik::ReportError;

int32_t SFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                        ArchiveFileHandle** file, const int32_t* presetBlockIndex, uint64_t expectedStoredSize) {
  return OpenFileByName(handle, name, expectedDigest, flags, file, presetBlockIndex, expectedStoredSize,
                        PrepareArchiveForWriting);
}

bool SFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveFileHandle** file) {
  return SFileOpenFileEx(handle, name, nullptr, flags, file, nullptr, kAnyStoredSize) != 0;
}

bool SFileOpenFileDefault(const char* name, ArchiveFileHandle** file) {
  // Only the low two bits of the setting reach the lookup, so a setting of 0x7 is passed on as
  // 0x3.
  return SFileOpenFileEx(0, name, nullptr, SFileGetSettings()->diskSearchFlags & 0x3, file, nullptr, kAnyStoredSize) !=
         0;
}

bool SFileOpenFileDigest(const char* name, const uint8_t expectedDigest[16], ArchiveFileHandle** file) {
  return SFileOpenFileEx(0, name, expectedDigest, SFileGetSettings()->diskSearchFlags & 0x3, file, nullptr,
                         kAnyStoredSize) != 0;
}

// Opens the file again by its stream's name, so the result is what that name leads to now, not a
// copy of the stream. The output is cleared before the checks, so a refused file leaves null
// there.
bool SFileReopenFile(ArchiveFileHandle* file, ArchiveFileHandle** reopened) {
  *reopened = nullptr;
  if (file == nullptr || file->stream == nullptr) return false;
  const System_Ulvik::FileStream* stream = file->stream;
  const char* name = stream->name != nullptr ? stream->name : "";
  if (stream->archive == nullptr)
    return SFileOpenFileEx(0, name, nullptr, kLookupDiskPath | kLookupDiskOnly, reopened, nullptr, kAnyStoredSize) != 0;
  // A name counts under the prefix of the handle it is looked up through, so ownerHandle goes
  // first and the archive's own handle serves only when that is 0.
  const ArchiveHandle through = stream->ownerHandle != 0 ? stream->ownerHandle : stream->archive->handle;
  return SFileOpenFileEx(through, name, nullptr, kLookupAnyArchiveState, reopened, nullptr, kAnyStoredSize) != 0;
}

namespace {

// A null callerBuffer asks for an allocation, and capacity is then not looked at. The outputs are
// cleared first and set only after the whole file has been read; on success the allocation belongs
// to the caller.
bool LoadInto(ArchiveHandle handle, const char* name, uint32_t flags, uint32_t extra, void* callerBuffer,
              uint32_t capacity, void** buffer, uint32_t* size) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  ArchiveFileHandle* file = nullptr;
  if (SFileOpenFileEx(handle, name, nullptr, flags, &file, nullptr, kAnyStoredSize) == 0) return false;
  const uint64_t declared = SFileGetFileSize(file);
  // Tested before the cast: a size of 0x100000000 would become 0 in 32 bits and load as an empty
  // file.
  if (declared > 0xFFFFFFFFull) {
    SFileCloseFile(file);
    ReportError(SFILE_ERROR_FILE_INVALID, "SFileLoadFile - SFILE_ERROR_FILE_INVALID - %s", name);
    return false;
  }
  const auto fileSize = static_cast<uint32_t>(declared);
  // Added in 64 bits so that a size of 0xFFFFFFFF with 2 extra bytes gives 0x100000001 and not 1,
  // which would pass both limits below.
  const uint64_t total = static_cast<uint64_t>(fileSize) + extra;
  uint8_t* bytes = static_cast<uint8_t*>(callerBuffer);
  bool ok = true;
  if (bytes == nullptr) {
    // malloc(0) may return null, which would look like a lack of memory, so an empty file with no
    // extra still asks for one byte.
    bytes = total <= 0xFFFFFFFFull ? static_cast<uint8_t*>(std::malloc(total == 0 ? 1 : total)) : nullptr;
    ok = bytes != nullptr;
    if (!ok) ReportError(SFILE_ERROR_NOT_ENOUGH_MEMORY, "SFileLoadFile - SFILE_ERROR_NOT_ENOUGH_MEMORY - %s", name);
  } else {
    // A caller's buffer smaller than the file would be overrun.
    ok = total <= capacity;
  }
  uint32_t read = 0;
  // A read that ends early can still return true, so the count is compared too.
  if (ok) ok = SFileReadFile(file, bytes, fileSize, &read) && read == fileSize;
  if (ok) {
    std::memset(bytes + fileSize, 0, extra);
    if (buffer) *buffer = bytes;
    if (size) *size = fileSize;
  } else if (callerBuffer == nullptr) {
    // Only LoadInto's own allocation is freed; a caller's buffer stays with the caller, perhaps
    // partly filled.
    std::free(bytes);
  }
  SFileCloseFile(file);
  return ok;
}

}  // namespace

bool SFileLoadFile(ArchiveHandle handle, const char* name, void** buffer, uint32_t* size, uint32_t extra,
                   uint32_t flags) try {
  void* loaded = nullptr;
  const bool ok = LoadInto(handle, name, flags, extra, nullptr, 0, &loaded, size);
  *buffer = loaded;
  return ok;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileLoadFile");
  return false;
}

bool SFileUnloadFile(void* buffer) {
  std::free(buffer);
  return true;
}

bool SFileLoadFileInto(ArchiveHandle handle, const char* name, void* buffer, uint32_t capacity, uint32_t* size,
                       uint32_t extra, uint32_t flags) try {
  // LoadInto would take a null buffer as a request to allocate, and with no buffer output the
  // allocation would be lost.
  return buffer != nullptr && LoadInto(handle, name, flags, extra, buffer, capacity, nullptr, size);
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileLoadFileInto");
  return false;
}

bool SFileGetFileEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                       ArchiveHandle* foundHandle, Archive** archive, BlockEntry* entry) try {
  Archive* held = nullptr;
  int32_t blockIndex = -1;
  const int32_t result =
      GetFileBlockEntry(handle, name, expectedDigest, flags, foundHandle, &held, &blockIndex, nullptr, kAnyStoredSize);
  ArchiveRef found(held);
  if (result != kLookupInArchive) {
    if (archive) *archive = nullptr;
    return false;
  }
  // The entry is copied while `found` still holds the archive, since Detach gives the reference
  // away.
  if (entry) *entry = GetBlockEntry(found.Get(), static_cast<uint32_t>(blockIndex));
  if (archive) *archive = found.Detach();
  return true;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileGetFileEntry");
  return false;
}

int32_t SFileLocateFile(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                        ArchiveHandle* foundHandle, int32_t* blockIndex, uint64_t expectedStoredSize) try {
  const int32_t result = GetFileBlockEntry(handle, name, expectedDigest, flags, foundHandle, nullptr, blockIndex,
                                           nullptr, expectedStoredSize);
  // A name hidden by a delete marker is reported like one that does not exist.
  return result == kLookupDeleted ? kLookupNotFound : result;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileLocateFile");
  return 0;
}

// A missing first file gives false even when the second is missing too; a first file with no
// second gives true.
bool SFileIsFileNewer(const char* first, const char* second) try {
  Archive* held = nullptr;
  const int32_t firstFound = GetFileBlockEntry(0, first, nullptr, 0, nullptr, &held, nullptr, nullptr, kAnyStoredSize);
  const ArchiveRef a(held);
  if (firstFound == kLookupNotFound) return false;
  // Without this reset, a second lookup that holds nothing would leave the first archive's pointer
  // here, and `b` would take the same reference again.
  held = nullptr;
  const int32_t secondFound =
      GetFileBlockEntry(0, second, nullptr, 0, nullptr, &held, nullptr, nullptr, kAnyStoredSize);
  const ArchiveRef b(held);
  if (secondFound == kLookupNotFound) return true;
  // Priority, then the newer open.
  return !a || !b || a->handle > b->handle;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileIsFileNewer");
  return false;
}
