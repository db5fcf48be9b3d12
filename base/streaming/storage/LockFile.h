#pragma once

#include <string>

#include "base/file/Handle.h"
#include "base/file/Layer.h"

namespace Corvanta::Storage {

// Opens `path` with an exclusive, non-blocking advisory lock; null (error 3,
// category 2) when another holder has it.
File::Handle* CreateLockFile(File::Layer* stack, const char* path);

// The ".lock" file beside a partial file: only its holder writes the bitfield
// to disk. No handle means read-only.
class LockFile {
 public:
  // Seconds without a touch after which a lock file no handle holds is
  // worth another try.
  static constexpr int64_t kStaleSeconds = 50;

  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Remembers the path (on `stack`, which gains a reference) and tries once.
  bool Acquire(File::Layer* stack, const std::string& path);
  bool Reacquire();
  bool IsStale(int64_t thresholdSeconds) const;
  bool Touch();
  // Closes the held handle and deletes the file; a lock not held leaves the
  // file alone, since it is another holder's.
  void Release();
  // Moves the lock into `other` (which releases its own first).
  void MoveTo(LockFile& other);

  bool IsHeld() const { return m_handle != nullptr; }
  const std::string& GetPath() const { return m_path; }

 private:
  File::Layer* m_stack = nullptr;
  File::Handle* m_handle = nullptr;
  std::string m_path;
};

}  // namespace Corvanta::Storage
