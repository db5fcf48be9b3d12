/*
 * Keeps the library-wide archive settings: base path, deletion log path, feature switches and disk
 * search flags. The setters take the settings mutex for the whole call, and a path from the caller
 * is measured before its first byte is stored, so a refused path leaves the old one in place.
 * SFileGetSettings and the worker cache functions go to the shared state without that lock.
 */
#include <cstring>
#include <mutex>

#include "archive/frame/ArchiveErrors.h"
#include "archive/frame/ArchiveLibrary.h"
#include "base/streaming/startup/StreamingStartup.h"
#include "base/string/BundlePath.h"
#include "base/thread/WorkerCache.h"

namespace {

constexpr size_t kPathBytes = 260;
// 258 characters plus an added separator and the terminator fill the 260 bytes exactly.
constexpr size_t kLongestBasePath = 258;

// Returns the lock by value, so the caller owns it and the mutex stays held until the caller's
// scope ends.
std::unique_lock<Corvanta::Lock::Mutex> HoldSettings(ArchiveLibraryState* state) {
  return std::unique_lock<Corvanta::Lock::Mutex>(*state->settingsMutex);
}

}  // namespace

bool SFileSetBasePath(const char* path) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  char* base = state->settings.basePath;
  if (path == nullptr || path[0] == 0) {
    // No path selects the application directory; if that cannot be found the base path becomes
    // empty, and the call still succeeds.
    if (!Corvanta::System::GetApplicationDirectory(base, kPathBytes)) base[0] = 0;
    return true;
  }
  const size_t length = std::strlen(path);
  if (length > kLongestBasePath) {
    Corvanta::Ulvik::ReportError(SFILE_ERROR_BAD_PATHNAME, "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  const char* firstSeparator = std::strpbrk(path, "/\\");
  // The first separator in the path decides the closing one: "c:\games/data/" is stored as
  // "c:\games/data\", and "plain", which has none, gets '/'.
  const char separator = firstSeparator ? *firstSeparator : '/';
  std::memcpy(base, path, length + 1);
  if (base[length - 1] == '/' || base[length - 1] == '\\')
    base[length - 1] = separator;
  else {
    base[length] = separator;
    base[length + 1] = 0;
  }
  return true;
}

bool SFileGetBasePath(char* buffer, uint32_t size) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  if (buffer != nullptr && size > 0) {
    std::strncpy(buffer, state->settings.basePath, size - 1);
    // strncpy leaves a path that was cut off without a terminator, so the last byte is set here.
    buffer[size - 1] = 0;
  }
  return true;
}

bool SFileSetArchiveLogFile(const char* path) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  char* log = state->settings.archiveLogPath;
  if (path == nullptr) {
    log[0] = 0;
    return true;
  }
  const size_t length = std::strlen(path);
  if (length >= kPathBytes) {
    Corvanta::Ulvik::ReportError(SFILE_ERROR_BAD_PATHNAME, "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  // Running up to and including length copies the terminator too.
  for (size_t i = 0; i <= length; ++i) log[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

// Each switch byte turns its feature off when it is 1.
bool SFileSetLoadAttributes(bool load) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  state->settings.attributesLoadingOff = load ? 0 : 1;
  return true;
}

bool SFileSetReadRetryEnabled(bool enabled) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  state->settings.readRetryOff = enabled ? 0 : 1;
  return true;
}

// Streaming start-up turns the read retry off through this.
[[maybe_unused]] const bool g_readRetrySwitchGiven = [] {
  Corvanta::Streaming::SetArchiveReadRetrySwitch([](bool enabled) { SFileSetReadRetryEnabled(enabled); });
  return true;
}();

void SFileSetRepairDisabled(bool disabled) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  state->settings.repairDisabled = disabled ? 1 : 0;
}

bool IsRepairDisabled() {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  return state->settings.repairDisabled != 0;
}

void SFileSetDiskSearchFlags(uint32_t flags) {
  ArchiveLibraryState* state = GetLibraryState();
  auto hold = HoldSettings(state);
  state->settings.diskSearchFlags = flags;
}

// The pointer is returned with no lock held; a caller that can run alongside the setters has to
// hold SFileGetSettingsMutex while using it.
ArchiveSettings* SFileGetSettings() { return &GetLibraryState()->settings; }

Corvanta::Lock::Mutex* SFileGetSettingsMutex() { return GetLibraryState()->settingsMutex; }

void SFileSetWorkerThreadCount(uint32_t count) { GetLibraryState()->workerCache->SetMaximum(count); }

Corvanta::WorkerCache* SFileGetWorkerCache() { return GetLibraryState()->workerCache; }

void NormalizeArchivePath(const char* source, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  uint32_t i = 0;
  // A null source yields an empty string, and longer input is cut: with size 8, "abcdefghij"
  // becomes "abcdefg".
  for (; source != nullptr && source[i] != 0 && i < size - 1; ++i) buffer[i] = source[i] == '/' ? '\\' : source[i];
  buffer[i] = 0;
}
