#pragma once

#include <sys/types.h>

#include <chrono>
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
  // As Lock, but gives up after the bound (false, last error ETIMEDOUT), so
  // that a holder that stopped cannot stop everyone else.
  bool LockWithin(std::chrono::milliseconds bound);
  bool TryLock();
  bool Unlock();
  void Close();

  int LastError() const { return lastError_; }
  // The primary lock file's descriptor (the one the mutex is locked on), -1 when closed.
  int Descriptor() const { return primary_; }
  bool FirstUser() const { return firstUser_; }
  bool Abandoned() const { return abandoned_; }

 private:
  bool Open(const char* name);
  // With the file lock held: the owner record. False (file lock released) on
  // failure.
  bool ClaimOwnership(bool clearRecord);
  bool LockFile(bool wait, bool* refused);
  // Lock and LockWithin; no deadline waits as long as needed.
  bool LockUntil(const std::chrono::steady_clock::time_point* deadline);

  uint32_t flags_ = 0;
  pid_t pid_ = 0;
  uint32_t count_ = 0;
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable released_;
  int primary_ = -1;
  int shared_ = -1;
  // A thread of this process is taking the file lock (without the mutex).
  bool acquiring_ = false;
  bool firstUser_ = false;
  bool abandoned_ = false;
  int lastError_ = 0;
};

}  // namespace qhl
