#include "base/streaming/storage/LockFile.h"

#include <cstdio>

#include "base/file/ErrorState.h"
#include "base/file/PosixLayer.h"
#include "base/streaming/storage/internal/StackIo.h"
#include "base/time/Time.h"

namespace Corvanta::Storage {

namespace {
constexpr int32_t kLockError = 3;
constexpr int32_t kLockCategory = 2;
}  // namespace

File::Handle* CreateLockFile(File::Layer* stack, const char* path) {
    const bool previous = File::SetOpenLockEnabled(true);
    File::Handle* handle = nullptr;
    const bool opened = internal::OpenOn(stack, path, File::MODE_UPDATE_NEW, &handle);
    File::SetOpenLockEnabled(previous);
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
        internal::CloseOn(m_stack, m_handle);
        m_handle = nullptr;
        internal::DeleteOn(m_stack, m_path.c_str());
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
