#include "base/streaming/storage/LockFile.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/file/ErrorState.h"
#include "base/file/Handle.h"
#include "base/file/PosixLayer.h"
#include "base/streaming/storage/internal/StackIo.h"
#include "base/time/Time.h"

namespace Corvanta::Storage {

namespace {
constexpr int32_t kLockError = 3;
constexpr int32_t kLockCategory = 2;
// A lock taken on a file that was deleted meanwhile is taken again this often.
constexpr int kLockAttempts = 8;

// Whether the path still names the file the handle locked: a holder deletes
// its lock file before it lets go, so a lock on a deleted file guards nothing.
bool NamesLockedFile(const File::Handle* handle) {
  struct stat held, named;
  return ::fstat(handle->descriptor, &held) == 0 && ::stat(handle->path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

File::Handle* CreateLockFile(File::Layer* stack, const char* path) {
  File::Handle* handle = nullptr;
  bool opened = false;
  for (int attempt = 0; attempt < kLockAttempts && !opened; ++attempt) {
    const bool previous = File::SetOpenLockEnabled(true);
    opened = internal::OpenOn(stack, path, File::MODE_UPDATE_NEW, &handle);
    File::SetOpenLockEnabled(previous);
    if (!opened) break;
    if (!NamesLockedFile(handle)) {
      internal::CloseOn(stack, handle);
      handle = nullptr;
      opened = false;
    }
  }
  if (opened) return handle;
  char message[1200];
  std::snprintf(message, sizeof message, "%s - Fail to create lock: %s", "CreateLockFile", path);
  PushError(kLockError, message, kLockCategory);
  SetLastError(kLockError);
  return nullptr;
}

bool LockFile::Acquire(File::Layer* stack, const std::string& path) {
  Release();
  File::Layer::Assign(m_stack, stack);
  m_path = path;
  m_handle = CreateLockFile(m_stack, m_path.c_str());
  return m_handle != nullptr;
}

bool LockFile::Reacquire() {
  if (m_handle) return true;
  if (!m_stack || m_path.empty()) return false;
  m_handle = CreateLockFile(m_stack, m_path.c_str());
  return m_handle != nullptr;
}

bool LockFile::IsStale(int64_t thresholdSeconds) const {
  if (m_handle || !m_stack) return false;
  File::FileInfo info;
  if (!internal::InfoOn(m_stack, m_path.c_str(), &info)) return true;  // gone: nobody holds it
  return Time::Now() - info.modificationTime > thresholdSeconds * Time::kNsPerSecond;
}

bool LockFile::Touch() { return m_handle && internal::TouchOn(m_stack, m_handle); }

void LockFile::Release() {
  if (m_handle) {
    // Deleted while still held: whoever opens the path later gets a new
    // file, never this one after the lock is gone.
    internal::DeleteOn(m_stack, m_path.c_str());
    internal::CloseOn(m_stack, m_handle);
    m_handle = nullptr;
  }
}

LockFile::~LockFile() {
  Release();
  File::Layer::Release(m_stack);
}

void LockFile::MoveTo(LockFile& other) {
  if (&other == this) return;
  other.Release();
  File::Layer::Release(other.m_stack);
  other.m_stack = m_stack;
  other.m_handle = m_handle;
  other.m_path = m_path;
  m_stack = nullptr;
  m_handle = nullptr;
}

}  // namespace Corvanta::Storage
