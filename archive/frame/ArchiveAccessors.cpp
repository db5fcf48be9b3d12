/*
 * Reads and writes single fields of an open archive on behalf of callers that only have its
 * handle. Each accessor builds an ArchiveLock, which resolves the handle and holds a reference and
 * the archive's mutex until the function returns, so the record cannot be freed halfway. Texts are
 * copied out under that lock, and no pointer into the record leaves it.
 */
#include <cstdio>
#include <cstring>

#include "archive/frame/ArchiveLibrary.h"

namespace {

using Corvanta::Ulvik::ArchiveLock;

// Cuts a text that is too long and still ends it with a zero: size 5 turns "readme" into "read".
// The text goes in as an argument, so a percent sign in a name is harmless.
void CopyText(char* buffer, uint32_t size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", text);
}

}  // namespace

bool SFileGetArchivePriority(ArchiveHandle handle, uint32_t* priority) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  *priority = lock.Get()->priority;
  return true;
}

uint16_t SFileGetLocale(ArchiveHandle handle) {
  ArchiveLock lock(handle);
  return lock ? lock.Get()->searchLocale : 0;
}

bool SFileSetLocale(ArchiveHandle handle, uint16_t locale) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  lock.Get()->searchLocale = locale;
  return true;
}

bool SFileSetPlatform(ArchiveHandle handle, uint8_t platform) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  lock.Get()->searchPlatform = platform;
  return true;
}

bool SFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size) {
  ArchiveLock lock(handle);
  if (!lock) {
    // A bad handle empties the buffer, so a caller that ignores the result does not read old
    // contents.
    CopyText(buffer, size, "");
    return false;
  }
  CopyText(buffer, size, lock.Get()->name);
  return true;
}

bool SFileGetArchiveFullName(ArchiveHandle handle, char* buffer, uint32_t size) {
  ArchiveLock lock(handle);
  if (!lock) {
    CopyText(buffer, size, "");
    return false;
  }
  const Archive* archive = lock.Get();
  if (archive->name[0] != 0 && !archive->subName.empty())
    std::snprintf(buffer, size, "%s#%s", archive->name, archive->subName.c_str());
  else
    CopyText(buffer, size, archive->name[0] != 0 ? archive->name : archive->subName.c_str());
  return true;
}

uint32_t SFileGetArchiveUserValue(ArchiveHandle handle) {
  ArchiveLock lock(handle);
  return lock ? lock.Get()->userValue : 0;
}

bool SFileSetArchiveUserValue(ArchiveHandle handle, uint32_t value) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  lock.Get()->userValue = value;
  return true;
}

bool SFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  *flags = lock.Get()->checksumFlags;
  return true;
}

bool SFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  lock.Get()->checksumFlags = flags;
  return true;
}

bool SFileSetCompressionMethods(ArchiveHandle handle, uint32_t count, const uint16_t* methods) {
  ArchiveLock lock(handle);
  // A null list is accepted with a count of 0, which clears the stored methods.
  if (!lock || (count > 0 && methods == nullptr)) return false;
  lock.Get()->compressionMethods.assign(methods, methods + count);
  return true;
}

bool SFileHasArchiveFile(ArchiveHandle handle, bool* hasFile) {
  ArchiveLock lock(handle);
  *hasFile = lock && lock.Get()->stream != nullptr;
  return true;
}

bool SFileIsArchiveView(ArchiveHandle handle, bool* isView) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  *isView = lock.Get()->parent != 0;
  return true;
}

bool SFileEnableArchive(ArchiveHandle handle, bool enable) {
  ArchiveLock lock(handle);
  if (!lock) return false;
  // A counter, not a switch: two disables need two enables. A surplus enable leaves -1, and the
  // next disable then only brings it back to 0, which still counts as enabled.
  lock.Get()->disableCount += enable ? -1 : 1;
  return true;
}
