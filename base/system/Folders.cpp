#include "base/system/Folders.h"

#include "base/file/File.h"
#include "base/string/Compare.h"
#include "base/string/Format.h"
#include "base/string/Path.h"
#include "base/time/Time.h"
#include "platform/folders/SpecialFolders.h"
#include "platform/url/UrlOpener.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace Corvanta::System {
namespace {

using platform::folders::Folder;

constexpr int kTempFolderAttempts = 3;
constexpr size_t kTempFileMax = 1022;

bool CopyOut(const std::string& path, char* buffer, size_t size) {
  if (path.empty() || !buffer || size == 0) return false;
  size_t n = std::min(path.size(), std::min(size, kFolderBufferSize) - 1);
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  return true;
}

std::atomic<uint32_t> g_seed{0};
std::once_flag g_seedOnce;

}  // namespace

bool GetSharedDataFolder(char* buffer, size_t size) {
  if (!buffer || size < kFolderBufferSize) return false;
  return CopyOut(platform::folders::Ensure(Folder::kSharedData), buffer, size);
}

bool GetUserLibraryFolder(char* buffer) {
  return CopyOut(platform::folders::Path(Folder::kUserLibrary), buffer, kFolderBufferSize);
}

bool GetCleanupFolder(char* buffer, size_t size) {
  if (!buffer || size < kFolderBufferSize) return false;
  return CopyOut(platform::folders::Ensure(Folder::kCleanup), buffer, size);
}

uint32_t TempRandomStep(uint32_t* state) {
  uint32_t first = *state * 1103515245u + 12345u;
  uint32_t second = first * 1103515245u + 12345u;
  *state = second;
  return (first & 0xffff0000u) | (second >> 16);
}

uint32_t NextTempRandom() {
  std::call_once(g_seedOnce, [] { g_seed = Time::GetTickMs(); });
  // Two threads may draw the same value; the folder creation then fails for
  // one of them and it draws again.
  uint32_t state = g_seed.load(std::memory_order_relaxed);
  uint32_t value = TempRandomStep(&state);
  g_seed.store(state, std::memory_order_relaxed);
  return value;
}

bool CreateTempFolder(const char* prefix, char* path, size_t size) {
  char cleanup[kFolderBufferSize];
  if (!GetCleanupFolder(cleanup, sizeof cleanup)) return false;
  if (!prefix) prefix = "Temp";
  // In a cleanup folder that others may write too (/tmp) the name carries the
  // user's id: a bare "Corvanta" there belongs to whoever came first.
  struct stat cleanupInfo {};
  const bool ownCleanup =
      stat(cleanup, &cleanupInfo) == 0 && cleanupInfo.st_uid == geteuid() && (cleanupInfo.st_mode & 022) == 0;
  char own[64];
  std::snprintf(own, sizeof own, "Corvanta-%u", static_cast<unsigned>(geteuid()));
  char base[kFolderBufferSize];
  Path::Combine(base, sizeof base, cleanup, ownCleanup ? "Corvanta" : own);
  // Even then the parent must be our own real folder that no one else can write, or another
  // user could rename, watch or replace what we create in it.
  if (mkdir(base, 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(base, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return false;
  for (int attempt = 0; attempt < kTempFolderAttempts; ++attempt) {
    // Names are drawn from the system's random source, not the tick-seeded generator: a name
    // another process can predict could be taken before us.
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) return false;
    char name[kFolderBufferSize], full[kFolderBufferSize];
    std::snprintf(name, sizeof name, "%s_%08X", prefix, random);
    Path::Combine(full, sizeof full, base, name);
    // Only a folder this call made counts: an existing one is another name's turn.
    if (mkdir(full, 0700) == 0) {
      if (path && size) {
        std::strncpy(path, full, size - 1);
        path[size - 1] = '\0';
      }
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool MakeTempFile(const char* directory, const char* prefix, char* path) {
  if (!directory || !path) return false;
  std::string t = directory;
  if (t.empty() || t.back() != '/') t += '/';
  t += prefix ? prefix : "";
  t += "XXXXXXXX";
  if (t.size() > kTempFileMax) return false;
  std::memcpy(path, t.c_str(), t.size() + 1);
  int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void AutoreleasePool(void** pool) {
  if (pool) *pool = nullptr;
}

void ReleaseObject(void*) {}

bool OpenURL(const char* url) { return url && platform::url::OpenUrl(url); }

}  // namespace Corvanta::System

namespace Corvanta::String {

int CompareNoCaseNullSafe(const char* first, const char* second, size_t length) {
  return CompareNoCase(first, second, length);
}

}  // namespace Corvanta::String

namespace Corvanta::Debug {

void PrintStderr(const char* format, ...) {
  char buffer[4096];
  va_list ap;
  va_start(ap, format);
  Corvanta::String::VFormat(buffer, sizeof buffer, format, ap);
  va_end(ap);
  std::fputs(buffer, stderr);
}

}  // namespace Corvanta::Debug
