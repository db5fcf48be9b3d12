#include "archive/api/FileOpen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "archive/api/DiskPath.h"
#include "archive/api/FileCreate.h"
#include "archive/cipher/NameHash.h"
#include "archive/format/OpenArchive.h"
#include "archive/format/RepairRange.h"
#include "archive/frame/ApiEdge.h"
#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"
#include "base/file/File.h"
#include "base/file/OpenMode.h"
#include "base/log/perfile/PerFileLog.h"
#include "base/string/Path.h"

using Corvanta::Ulvik::PushErrorText;
using Corvanta::Ulvik::ReportError;

namespace {

thread_local bool t_retryingRead = false;

struct LookupState {
  bool directoryTried = false;
  Archive* found = nullptr;
  int32_t blockIndex = -1;
  char* path = nullptr;
};

bool IsDiskFile(const char* archivePath, char* buffer) {
  ToDiskPath(archivePath, buffer, kLookupPathSize);
  return Corvanta::File::GetPathType(buffer) == Corvanta::File::PATH_FILE;
}

void BasePath(char* buffer, size_t size) {
  std::lock_guard<Corvanta::Lock::Mutex> hold(*SFileGetSettingsMutex());
  std::snprintf(buffer, size, "%s", SFileGetSettings()->basePath);
}

bool DiskSearch(const char* name, uint32_t flags, char* path) {
  char base[260];
  BasePath(base, sizeof base);
  char candidate[kLookupPathSize];
  if (flags & kLookupDiskFileName) {
    const char* last = name;
    for (const char* c = name; *c != '\0'; ++c)
      if (*c == '/' || *c == '\\') last = c + 1;
    if (last == name) last = "";
    Corvanta::Path::Combine(candidate, sizeof candidate, base, last);
    if (IsDiskFile(candidate, path)) return true;
  }
  if (flags & kLookupDiskPath) {
    if (name[0] == '/' || name[0] == '\\')
      std::snprintf(candidate, sizeof candidate, "%s", name);
    else
      Corvanta::Path::Combine(candidate, sizeof candidate, base, name);
    if (IsDiskFile(candidate, path)) return true;
  }
  return false;
}

bool IsDirectoryArchive(const Archive* archive) { return archive->stream == nullptr && archive->parent == 0; }

int32_t SearchArchive(Archive* archive, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                      uint64_t expectedStoredSize, LookupState* state) {
  if (!(flags & kLookupAnyArchiveState) && (archive->openCount.load() == 0 || archive->disableCount > 0))
    return kLookupNotFound;
  Archive* tables = archive;
  ArchiveRef parent;
  if (name != nullptr && state->blockIndex < 0) {
    char prefixed[kLookupPathSize];
    const bool hasPrefix = !archive->subName.empty();
    if (hasPrefix) std::snprintf(prefixed, sizeof prefixed, "%s%s", archive->subName.c_str(), name);
    const char* lookupName = hasPrefix ? prefixed : name;
    if (IsDirectoryArchive(archive)) {
      if (state->directoryTried && !hasPrefix) return kLookupNotFound;
      if (IsDiskFile(lookupName, state->path)) {
        state->found = archive;
        return kLookupInDirectoryArchive;
      }
      if (!hasPrefix) state->directoryTried = true;
      return kLookupNotFound;
    }
    if ((flags & kLookupDiskPath) && hasPrefix && IsDiskFile(lookupName, state->path)) return kLookupOnDisk;
    if (archive->parent != 0) {
      parent = ArchiveRef::Of(archive->parent);
      if (!parent) return kLookupNotFound;
      tables = parent.Get();
    }
    InitializeTables(tables);
    if (tables->hashes.empty() && tables->het != nullptr) {
      const uint32_t index = FindHetEntry(tables, lookupName);
      if (index != kHetNotFound) state->blockIndex = static_cast<int32_t>(index);
    } else {
      const int32_t hash = FindHashEntry(tables, lookupName, true);
      if (hash >= 0) state->blockIndex = static_cast<int32_t>(tables->hashes[hash].blockIndex);
    }
  } else if (archive->parent != 0) {
    parent = ArchiveRef::Of(archive->parent);
    if (!parent) return kLookupNotFound;
    tables = parent.Get();
  }
  int32_t result = kLookupNotFound;
  if (state->blockIndex >= 0) {
    const BlockEntry entry = GetBlockEntry(tables, static_cast<uint32_t>(state->blockIndex));
    static const uint8_t kNoDigest[16] = {};
    const bool digestDiffers = expectedDigest != nullptr && std::memcmp(expectedDigest, kNoDigest, 16) != 0 &&
                               std::memcmp(expectedDigest, entry.md5, 16) != 0;
    const bool sizeDiffers = static_cast<int64_t>(expectedStoredSize) >= 0 && entry.storedSize != expectedStoredSize;
    if (digestDiffers || !(entry.flags & BLOCK_EXISTS) || sizeDiffers) {
      state->blockIndex = -1;
    } else {
      state->found = tables;
      result = (entry.flags & BLOCK_DELETE_MARKER) ? kLookupDeleted : kLookupInArchive;
    }
  }
  // A file found in the parent's tables keeps the parent's reference in `found`.
  if (parent && state->found == parent.Get()) parent.Detach();
  return result;
}

// Every open handle, largest (first searched) first.
std::vector<ArchiveHandle> SearchOrder() {
  std::vector<ArchiveHandle> handles;
  ArchiveLibraryState* library = GetLibraryState();
  for (uint32_t i = 0; i < kArchiveSlotCount; ++i)
    if (const uint64_t handle = library->slots[i].handle.load(); handle != 0) handles.push_back(handle);
  std::sort(handles.begin(), handles.end(), [](uint64_t a, uint64_t b) { return a > b; });
  return handles;
}

}  // namespace

int32_t GetFileBlockEntry(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                          ArchiveHandle* foundHandle, Archive** archive, int32_t* blockIndex, char* pathBuffer,
                          uint64_t expectedStoredSize) {
  if (foundHandle) *foundHandle = 0;
  if (archive) *archive = nullptr;
  const int32_t preset = blockIndex != nullptr ? *blockIndex : -1;
  if (blockIndex) *blockIndex = -1;
  // Declared before the lock of its mutex, so that the lock goes first.
  const ArchiveRef given = handle != 0 ? ArchiveRef::Of(handle) : ArchiveRef();
  if (handle != 0 && !given) {
    PushErrorText(0, "%s - Null archive handle", "GetFileBlockEntry");
    return kLookupNotFound;
  }
  std::unique_lock<Corvanta::Lock::Mutex> hold;
  if (given && (given->openFlags & ARCHIVE_OPEN_WRITE_BACKUP))
    hold = std::unique_lock<Corvanta::Lock::Mutex>(given->mutex);
  char ownPath[kLookupPathSize];
  LookupState state;
  state.blockIndex = preset;
  state.path = pathBuffer != nullptr ? pathBuffer : ownPath;
  state.path[0] = '\0';
  int32_t result = kLookupNotFound;
  ArchiveHandle found = 0;
  if (name == nullptr) name = "";
  if ((flags & (kLookupDiskPath | kLookupDiskFileName)) && DiskSearch(name, flags, state.path)) result = kLookupOnDisk;
  if (result == kLookupNotFound && !(flags & kLookupDiskOnly)) {
    if ((flags & kLookupAfterArchive) || handle == 0) {
      const std::vector<ArchiveHandle> order = SearchOrder();
      size_t start = 0;
      if (flags & kLookupAfterArchive) {
        auto it = std::find(order.begin(), order.end(), handle);
        start = it == order.end() ? order.size() : static_cast<size_t>(it - order.begin()) + 1;
      }
      for (size_t i = start; i < order.size() && result == kLookupNotFound; ++i) {
        ArchiveRef candidate = ArchiveRef::Of(order[i]);
        if (!candidate) continue;
        result = SearchArchive(candidate.Get(), name, expectedDigest, flags, expectedStoredSize, &state);
        if (result != kLookupNotFound) found = order[i];
        if (state.found == candidate.Get()) candidate.Detach();
      }
    } else {
      result = SearchArchive(given.Get(), name, expectedDigest, flags, expectedStoredSize, &state);
      if (result != kLookupNotFound) found = handle;
      if (state.found == given.Get()) AddArchiveSlotReference(given.Get());
    }
  }
  ArchiveRef owner(state.found);
  if (result == kLookupInArchive || result == kLookupInDirectoryArchive || result == kLookupDeleted) {
    if (foundHandle) *foundHandle = found;
    if (result == kLookupInArchive && blockIndex) *blockIndex = state.blockIndex;
    if (archive) *archive = owner.Detach();
  }
  return result;
}

namespace {

constexpr uint32_t kEntryCompressedOrEncrypted = 0x1FFF00;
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
                                         uint32_t flags) {
  uint32_t stack = (flags & kLookupLocked) ? uint32_t{System_Ulvik::IOSTACK_LOCKED} : 0u;
  if (flags & kLookupForChange) {
    // The preparation sets checksum flags of its own; the file keeps the archive's.
    const uint32_t checksums = owner->checksumFlags;
    if (!PrepareArchiveForWriting(owner)) return nullptr;
    if (checksums & (1 | 4)) stack |= System_Ulvik::IOSTACK_ATTRIBUTES;
  }
  const BlockEntry entry = GetBlockEntry(owner, static_cast<uint32_t>(blockIndex));
  // A delta file is read through its patch chain; a file with an expected
  // digest is checked by the attributes layer while the check is on.
  if (entry.flags & BLOCK_DELTA_MASK) stack |= System_Ulvik::IOSTACK_METADATA;
  if (entry.expectedDigestMark && SFileGetSettings()->expectedDigestCheck != 0 && !(flags & kLookupNoDigestLayer))
    stack |= System_Ulvik::IOSTACK_ATTRIBUTES;
  const uint64_t ownerHandle = found != owner->handle ? found : 0;
  return System_Ulvik::OpenArchiveFileStream(owner, name, static_cast<uint32_t>(blockIndex), flags, ownerHandle, stack);
}

}  // namespace

int32_t SFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* expectedDigest, uint32_t flags,
                        ArchiveFileHandle** file, const int32_t* presetBlockIndex, uint64_t expectedStoredSize) try {
  if (file == nullptr) return 0;
  *file = nullptr;
  if (name == nullptr) name = "";
  ArchiveHandle found = 0;
  Archive* held = nullptr;
  int32_t blockIndex = presetBlockIndex != nullptr ? *presetBlockIndex : -1;
  char path[kLookupPathSize];
  const int32_t lookup =
      GetFileBlockEntry(handle, name, expectedDigest, flags, &found, &held, &blockIndex, path, expectedStoredSize);
  ArchiveRef owner(held);
  uint32_t error = 0;
  int32_t result = 0;
  System_Ulvik::FileStream* stream = nullptr;
  if (lookup == kLookupInArchive) {
    const BlockEntry entry = GetBlockEntry(owner.Get(), static_cast<uint32_t>(blockIndex));
    // Sizes the archive cannot hold would only size allocations.
    if (!(entry.flags & BLOCK_EXISTS) ||
        (!(entry.flags & kEntryCompressedOrEncrypted) && entry.storedSize != entry.fileSize) ||
        !EntrySizesAllowed(owner.Get(), entry.storedSize, entry.fileSize, entry.flags)) {
      error = SFILE_ERROR_FILE_INVALID;
    } else {
      stream = OpenStoredFile(owner.Get(), found, name, blockIndex, flags);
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
  if (owner && !owner.Reset() && stream != nullptr && error == 0) error = SFILE_ERROR_FILE_IO_ERROR;
  if (error != 0) {
    if (stream != nullptr) stream->Release();
    SFileSetLastError(error);
    if (name[0] != '\0') PushErrorText(error, "SFileOpenFileEx - %s", name);
    return 0;
  }
  *file = new ArchiveFileHandle{stream};
  return result;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileOpenFileEx");
  return 0;
}

bool SFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveFileHandle** file) {
  return SFileOpenFileEx(handle, name, nullptr, flags, file, nullptr, kAnyStoredSize) != 0;
}

bool SFileOpenFileDefault(const char* name, ArchiveFileHandle** file) {
  return SFileOpenFileEx(0, name, nullptr, SFileGetSettings()->diskSearchFlags & 0x3, file, nullptr, kAnyStoredSize) !=
         0;
}

bool SFileOpenFileDigest(const char* name, const uint8_t expectedDigest[16], ArchiveFileHandle** file) {
  return SFileOpenFileEx(0, name, expectedDigest, SFileGetSettings()->diskSearchFlags & 0x3, file, nullptr,
                         kAnyStoredSize) != 0;
}

bool SFileReopenFile(ArchiveFileHandle* file, ArchiveFileHandle** reopened) {
  *reopened = nullptr;
  if (file == nullptr || file->stream == nullptr) return false;
  const System_Ulvik::FileStream* stream = file->stream;
  const char* name = stream->name != nullptr ? stream->name : "";
  if (stream->archive == nullptr)
    return SFileOpenFileEx(0, name, nullptr, kLookupDiskPath | kLookupDiskOnly, reopened, nullptr, kAnyStoredSize) != 0;
  const ArchiveHandle through = stream->ownerHandle != 0 ? stream->ownerHandle : stream->archive->handle;
  return SFileOpenFileEx(through, name, nullptr, kLookupAnyArchiveState, reopened, nullptr, kAnyStoredSize) != 0;
}

bool SFileIsRetryingRead() { return t_retryingRead; }
void SFileSetRetryingRead(bool value) { t_retryingRead = value; }

bool RepairOpenFile(ArchiveFileHandle* file) {
  if (file == nullptr || file->stream == nullptr || IsRepairDisabled()) return false;
  System_Ulvik::FileStream* stream = file->stream;
  if (!stream->chainComplete) {
    Corvanta::Log::Printf(0, kRepairLogName, "Repair of %s: failed due to incomplete patch chain.\n",
                          stream->name != nullptr ? stream->name : "");
    return false;
  }
  // Neither a storage to fetch the stored range from nor a writable cache
  // archive to purge it from exists in this library: nothing can repair it.
  return false;
}

namespace {

bool ReadAt(System_Ulvik::FileStream* stream, void* buffer, uint64_t position, uint32_t* count) {
  return stream->Read(buffer, position, count);
}

}  // namespace

bool SFileReadFile(ArchiveFileHandle* file, void* buffer, uint32_t count, uint32_t* read) try {
  System_Ulvik::FileStream* stream = file != nullptr ? file->stream : nullptr;
  const int64_t position = stream != nullptr ? static_cast<int64_t>(stream->position) : -1;
  uint64_t size = 0;
  if (stream == nullptr || !stream->GetSize(&size)) {
    // A stream that cannot say its size (a delta whose chain failed to open) has no bytes to give: that
    // is a failed read, not the end of the file.
    SFileSetLastError(stream == nullptr ? SFILE_ERROR_INVALID_HANDLE : SFILE_ERROR_FILE_IO_ERROR);
    if (read != nullptr) *read = 0;
    return false;
  }
  const int64_t end = static_cast<int64_t>(size);
  if (position >= end) {
    SFileSetLastError(SFILE_ERROR_READ_SHORT);
    if (read == nullptr) return false;
    *read = 0;
    return true;
  }
  uint32_t done = count;
  bool ok = ReadAt(stream, buffer, static_cast<uint64_t>(position), &done);
  if (!ok) {
    // No repair can succeed here (RepairOpenFile logs why), so the one
    // recovery is a second read.
    RepairOpenFile(file);
    if (!SFileGetSettings()->readRetryOff) {
      SFileSetRetryingRead(true);
      done = count;
      ok = ReadAt(stream, buffer, static_cast<uint64_t>(position), &done);
      SFileSetRetryingRead(false);
    }
  }
  if (!ok) done = 0;
  stream = file->stream;
  stream->position = static_cast<uint64_t>(position) + done;
  if (read != nullptr) *read = done;
  if (done != count) SFileSetLastError(SFILE_ERROR_READ_SHORT);
  if (ok) return true;
  stream->position = static_cast<uint64_t>(position);
  const char* fileName = stream->name != nullptr ? stream->name : "";
  const ArchiveHandle owner = stream->archive != nullptr ? stream->archive->handle : 0;
  if (owner != 0) {
    char archiveName[1024];
    SFileGetArchiveName(owner, archiveName, sizeof archiveName);
    PushErrorText(0, "SFileReadFile - %s - %s", fileName, archiveName);
  } else {
    PushErrorText(0, "SFileReadFile - %.1023s", fileName);
  }
  return false;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileReadFile");
  return false;
}

namespace {

bool LoadInto(ArchiveHandle handle, const char* name, uint32_t flags, uint32_t extra, void* callerBuffer,
              uint32_t capacity, void** buffer, uint32_t* size) {
  if (buffer) *buffer = nullptr;
  if (size) *size = 0;
  ArchiveFileHandle* file = nullptr;
  if (SFileOpenFileEx(handle, name, nullptr, flags, &file, nullptr, kAnyStoredSize) == 0) return false;
  const uint64_t declared = SFileGetFileSize(file);
  if (declared > 0xFFFFFFFFull) {
    SFileCloseFile(file);
    ReportError(SFILE_ERROR_FILE_INVALID, "SFileLoadFile - SFILE_ERROR_FILE_INVALID - %s", name);
    return false;
  }
  const auto fileSize = static_cast<uint32_t>(declared);
  const uint64_t total = static_cast<uint64_t>(fileSize) + extra;
  uint8_t* bytes = static_cast<uint8_t*>(callerBuffer);
  bool ok = true;
  if (bytes == nullptr) {
    bytes = total <= 0xFFFFFFFFull ? static_cast<uint8_t*>(std::malloc(total == 0 ? 1 : total)) : nullptr;
    ok = bytes != nullptr;
    if (!ok) ReportError(SFILE_ERROR_NOT_ENOUGH_MEMORY, "SFileLoadFile - SFILE_ERROR_NOT_ENOUGH_MEMORY - %s", name);
  } else {
    // A caller's buffer smaller than the file would be overrun.
    ok = total <= capacity;
  }
  uint32_t read = 0;
  if (ok) ok = SFileReadFile(file, bytes, fileSize, &read) && read == fileSize;
  if (ok) {
    std::memset(bytes + fileSize, 0, extra);
    if (buffer) *buffer = bytes;
    if (size) *size = fileSize;
  } else if (callerBuffer == nullptr) {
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
  return result == kLookupDeleted ? kLookupNotFound : result;
} catch (...) {
  Corvanta::Ulvik::ReportEscapedException("SFileLocateFile");
  return 0;
}

bool SFileIsFileNewer(const char* first, const char* second) try {
  Archive* held = nullptr;
  const int32_t firstFound = GetFileBlockEntry(0, first, nullptr, 0, nullptr, &held, nullptr, nullptr, kAnyStoredSize);
  const ArchiveRef a(held);
  if (firstFound == kLookupNotFound) return false;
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
