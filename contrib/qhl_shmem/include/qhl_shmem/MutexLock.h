#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qhl {

// A recursive mutex across the threads of a process and across processes,
// built on the whole-file lock of "<name>.lock.0". A process that dies while
// holding it releases it with its descriptors.
class MutexLock {
 public:
  enum Flags : uint32_t {
    // Keep a shared lock on "<name>.lock.1" while open (tells the first user).
    kSharedLockFile = 1,
    // Record the owner's process id in the primary lock file while held.
    kRecordOwner = 2,
  };
  struct TakeNow {};

  MutexLock() = default;
  MutexLock(const char* name, uint32_t flags);
  // Opens and takes the mutex at once.
  MutexLock(const char* name, uint32_t flags, TakeNow);
  ~MutexLock() { Close(); }
  MutexLock(MutexLock&& other) noexcept;
  MutexLock& operator=(MutexLock&& other) noexcept;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  bool IsOpen() const { return primary_ >= 0; }
  bool Lock();
  bool TryLock();
  bool Unlock();
  void Close();

  int LastError() const { return lastError_; }
  bool FirstUser() const { return firstUser_; }
  bool Abandoned() const { return abandoned_; }

 private:
  bool Open(const char* name);
  // With the file lock held: the owner record. False (file lock released) on
  // failure.
  bool ClaimOwnership();
  bool LockFile(bool wait, bool* refused);

  uint32_t flags_ = 0;
  pid_t pid_ = 0;
  uint32_t count_ = 0;
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable released_;
  int primary_ = -1;
  int shared_ = -1;
  bool firstUser_ = false;
  bool abandoned_ = false;
  int lastError_ = 0;
};

}  // namespace qhl
