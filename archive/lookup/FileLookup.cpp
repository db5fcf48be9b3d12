/*
 * Resolves a file name to a disk path or to a block of an open archive. GetFileBlockEntry tries
 * the disk first where the flags ask for it, then passes the given archive, or the open ones in
 * turn, to SearchArchive until one gives a result other than not found. A LookupState travels
 * through those calls with the preset or found block index, the path buffer and the matching
 * record. The slot reference on that record goes to the caller or is dropped before the return.
 */
#include "archive/lookup/FileLookup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "archive/frame/ArchiveAccessors.h"
#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "archive/lookup/DiskPath.h"
#include "archive/lookup/IndexLoad.h"
#include "archive/lookup/IndexLookup.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"
#include "base/file/File.h"
#include "base/string/Path.h"

using Corvanta::Ulvik::PushErrorText;

namespace {

struct LookupState {
  bool directoryTried = false;
  Archive* found = nullptr;
  int32_t blockIndex = -1;
  char* path = nullptr;
};

// The buffer must hold kLookupPathSize bytes. It is overwritten even when no file is there, so its
// text means something only after a true result.
bool IsDiskFile(const char* archivePath, char* buffer) {
  ToDiskPath(archivePath, buffer, kLookupPathSize);
  return Corvanta::File::GetPathType(buffer) == Corvanta::File::PATH_FILE;
}

void BasePath(char* buffer, size_t size) {
  std::lock_guard<Corvanta::Lock::Mutex> hold(*SFileGetSettingsMutex());
  std::snprintf(buffer, size, "%s", SFileGetSettings()->basePath);
}

// The name must not be null. For "art\x.txt" the file-name flag tries x.txt in the base path, then
// the path flag tries art\x.txt there; a name with a leading separator is used without the base
// path.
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
    // With a subName of "base\", the name "x.txt" is looked up as "base\x.txt".
    if (hasPrefix) std::snprintf(prefixed, sizeof prefixed, "%s%s", archive->subName.c_str(), name);
    const char* lookupName = hasPrefix ? prefixed : name;
    if (IsDirectoryArchive(archive)) {
      // Directory archives without a prefix would all test the same path, so one miss per lookup
      // is enough.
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
      // The blocks of an archive with a parent are found in the parent's tables, under the
      // prefixed name.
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
    // kAnyStoredSize is UINT64_MAX, which becomes -1 as a signed number and so turns the size test
    // off.
    const bool sizeDiffers = static_cast<int64_t>(expectedStoredSize) >= 0 && entry.storedSize != expectedStoredSize;
    if (digestDiffers || !(entry.flags & BLOCK_EXISTS) || sizeDiffers) {
      // Clearing the index makes the next archive search by name instead of reusing a block number
      // that belongs to this one.
      state->blockIndex = -1;
    } else {
      state->found = tables;
      // A delete marker is a result too: it ends the search, so the same name in a later archive
      // stays hidden.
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
  // The index is both input and output, so the preset is saved before the output is cleared.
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
        // With the order 9, 5, 2 and handle 5, start becomes 2 and only archive 2 is searched. A
        // handle that is not in the order leaves nothing to search.
        start = it == order.end() ? order.size() : static_cast<size_t>(it - order.begin()) + 1;
      }
      for (size_t i = start; i < order.size() && result == kLookupNotFound; ++i) {
        ArchiveRef candidate = ArchiveRef::Of(order[i]);
        if (!candidate) continue;
        result = SearchArchive(candidate.Get(), name, expectedDigest, flags, expectedStoredSize, &state);
        if (result != kLookupNotFound) found = order[i];
        // The reference now belongs to state.found; without the detach the candidate would release
        // it at the end of this pass.
        if (state.found == candidate.Get()) candidate.Detach();
      }
    } else {
      result = SearchArchive(given.Get(), name, expectedDigest, flags, expectedStoredSize, &state);
      if (result != kLookupNotFound) found = handle;
      // The local reference in `given` ends with this call, so the record handed out needs one of
      // its own.
      if (state.found == given.Get()) AddArchiveSlotReference(given.Get());
    }
  }
  // Takes over the reference, so that it is released when the caller passed no `archive`.
  ArchiveRef owner(state.found);
  if (result == kLookupInArchive || result == kLookupInDirectoryArchive || result == kLookupDeleted) {
    if (foundHandle) *foundHandle = found;
    // A deleted file reports its archive but leaves the index at -1.
    if (result == kLookupInArchive && blockIndex) *blockIndex = state.blockIndex;
    if (archive) *archive = owner.Detach();
  }
  return result;
}
