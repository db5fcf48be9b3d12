/*
 * Layers a recursive thread mutex over a file lock that excludes other processes. count_ and
 * owner_, guarded by mutex_, say which thread has it; only the step from 0 to 1 takes the file
 * lock, and only the step back to 0 releases it. FileLock guards are used briefly: they adopt the
 * descriptor, and Detach leaves the lock in place when a step succeeds. With kRecordOwner, a
 * process id in the primary file lets the next holder notice one that ended without unlocking.
 */
#include "qhl_shmem/MutexLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log/crv/Record.h"
#include "qhl_shmem/FileLock.h"
#include "qhl_shmem/SharedFile.h"

namespace qhl {
namespace {

constexpr const char* kChannel = "MutexLock";
constexpr size_t kMaxName = 1024;

// Serialises the opening of lock files within the process.
std::mutex& OpenMutex() {
  // Never deleted, so it still works for locks opened during static destruction.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

int OpenLockFile(const std::string& path, const char* what, int* error) {
  // No one else's to open: a reader could hold a lock on it too.
  int fd = OpenSharedFile(path.c_str(), O_RDWR | O_CREAT, FileReaders::kUsersOnly);
  if (fd < 0) {
    *error = errno;
    // The format passed in must take the path, the error number and its text, in that order.
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, what)
        .AddString(path.c_str())
        .AddInt(*error)
        .AddString(std::strerror(*error))
        .Emit();
  }
  return fd;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A newly made file is empty and gives got = 0 with no error, so the caller must check got before
// using pid.
int ReadOwner(int fd, uint32_t* pid, ssize_t* got) {
  ssize_t n;
  do n = ::pread(fd, pid, sizeof *pid, 0);
  while (n < 0 && errno == EINTR);
  *got = n;
  return n < 0 ? errno : 0;
}

int WriteOwner(int fd, uint32_t pid) {
  ssize_t n;
  do n = ::pwrite(fd, &pid, sizeof pid, 0);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof pid)) return 0;
  // A short write sets no errno, so it is reported as a full disk.
  return n < 0 ? errno : ENOSPC;
}

}  // namespace

// Opens without taking the mutex. The wait for the shared lock is short: it conflicts only with
// the exclusive probe made by the constructor below.
MutexLock::MutexLock(const char* name, uint32_t flags) : flags_(flags) {
  std::lock_guard<std::mutex> guard(OpenMutex());
  if (!Open(name)) return;
  if (flags_ & kSharedLockFile) {
    FileLock lock(shared_, FileLock::kTakeShared);
    if (lock.Error() != 0) {
      lastError_ = lock.Error();
      CloseFd(&primary_);
      CloseFd(&shared_);
      return;
    }
    // The shared lock now lasts as long as shared_ stays open.
    lock.Detach();
  }
  if (flags_ & kRecordOwner) pid_ = ::getpid();
}

MutexLock::MutexLock(const char* name, uint32_t flags, TakeNow) : flags_(flags) {
  std::lock_guard<std::mutex> guard(OpenMutex());
  if (!Open(name)) return;
  if (flags_ & kRecordOwner) pid_ = ::getpid();
  // Taken before the probe of the second file, so that two processes starting through this
  // constructor cannot probe at once.
  FileLock primary(primary_, FileLock::kTakeExclusive);
  if (primary.Error() != 0) {
    lastError_ = primary.Error();
    CloseFd(&primary_);
    CloseFd(&shared_);
    return;
  }
  primary.Detach();
  if (flags_ & kSharedLockFile) {
    FileLock shared(shared_, FileLock::kAdoptUnlocked);
    // An open user keeps a shared lock here, so getting the exclusive one proves there is none.
    // LockShared then turns it into a shared lock, or waits for one if the probe was refused.
    int tried = shared.TryLockExclusive();
    firstUser_ = tried == 0;
    int error = shared.LockShared();
    if (error != 0) {
      lastError_ = error;
      FileLock(primary_, FileLock::kAdoptExclusive).Unlock();
      CloseFd(&primary_);
      CloseFd(&shared_);
      return;
    }
    shared.Detach();
  }
  // On failure the file lock is already released.
  if (!ClaimOwnership(true)) {
    CloseFd(&primary_);
    CloseFd(&shared_);
    return;
  }
  count_ = 1;
  owner_ = std::this_thread::get_id();
}

MutexLock::MutexLock(MutexLock&& other) noexcept { *this = std::move(other); }

// Moves a held mutex together with its count and owner, but the target must not be held, or Close
// aborts. mutex_, released_ and acquiring_ stay behind, so no other thread may be using either
// object.
MutexLock& MutexLock::operator=(MutexLock&& other) noexcept {
  if (this == &other) return *this;
  Close();
  flags_ = std::exchange(other.flags_, 0);
  pid_ = std::exchange(other.pid_, 0);
  count_ = std::exchange(other.count_, 0);
  owner_ = std::exchange(other.owner_, std::thread::id());
  primary_ = std::exchange(other.primary_, -1);
  shared_ = std::exchange(other.shared_, -1);
  firstUser_ = std::exchange(other.firstUser_, false);
  abandoned_ = std::exchange(other.abandoned_, false);
  lastError_ = std::exchange(other.lastError_, 0);
  return *this;
}

bool MutexLock::Open(const char* name) {
  // The 8 covers the seven characters of ".lock.0" and the terminating null: a name of 1015
  // characters passes, one of 1016 is refused.
  if (name == nullptr || std::strlen(name) + 8 >= kMaxName) {
    lastError_ = ENAMETOOLONG;
    return false;
  }
  std::string base(name);
  primary_ = OpenLockFile(base + ".lock.0", "failed to open primary lock file '%s': error %d (%s)", &lastError_);
  if (primary_ < 0) return false;
  if (flags_ & kSharedLockFile) {
    shared_ = OpenLockFile(base + ".lock.1", "failed to open shared lock file '%s': error %d (%s)", &lastError_);
    if (shared_ < 0) {
      CloseFd(&primary_);
      return false;
    }
  }
  return true;
}

bool MutexLock::ClaimOwnership(bool clearRecord) {
  // Adopting the held lock makes the early returns below release it; only the Detach at the end
  // keeps it.
  FileLock held(primary_, FileLock::kAdoptExclusive);
  if (flags_ & kRecordOwner) {
    uint32_t previous = 0;
    ssize_t got = 0;
    int error = ReadOwner(primary_, &previous, &got);
    if (error != 0) {
      lastError_ = error;
      return false;  // the guard releases the file lock
    }
    // Unlock writes 0 before letting go, so a complete, nonzero record means that the last holder
    // did not get that far. The mutex is still taken; abandoned_ only tells the caller that the
    // protected data may be half changed.
    if (got == static_cast<ssize_t>(sizeof previous) && previous != 0) {
      abandoned_ = true;
      CRV_LOG(crv::log::LEVEL_INFO, kChannel, "mutex abandoned by PID %d")
          .AddInt(static_cast<int32_t>(previous))
          .Emit();
    }
    error = WriteOwner(primary_, static_cast<uint32_t>(pid_));
    if (error != 0) {
      lastError_ = error;
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error writing to PID file, error %d (%s)")
          .AddInt(error)
          .AddString(std::strerror(error))
          .Emit();
      return false;
    }
  } else if (clearRecord) {
    // Only the locking constructor clears a record left by an owner-recording
    // user; an ordinary lock writes nothing.
    int error = WriteOwner(primary_, 0);
    if (error != 0) {
      lastError_ = error;
      return false;
    }
  }
  held.Detach();
  return true;
}

// Sets refused only when another holder is in the way; a false result without it is a real
// failure, with its errno in lastError_.
bool MutexLock::LockFile(bool wait, bool* refused) {
  FileLock lock(primary_, FileLock::kAdoptUnlocked);
  int result = wait ? lock.LockExclusive() : lock.TryLockExclusive();
  *refused = result == -1;
  if (result != 0) {
    lastError_ = result == -1 ? 0 : result;
    return false;
  }
  lock.Detach();
  return ClaimOwnership(false);
}

bool MutexLock::Lock() { return LockUntil(nullptr); }

bool MutexLock::LockWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  return LockUntil(&deadline);
}

bool MutexLock::LockUntil(const std::chrono::steady_clock::time_point* deadline) {
  if (!IsOpen()) std::abort();
  std::unique_lock<std::mutex> guard(mutex_);
  lastError_ = 0;
  const std::thread::id self = std::this_thread::get_id();
  while (count_ != 0 || acquiring_) {
    // The owner only counts up: after two Lock calls count_ is 2, and two Unlock calls are needed.
    if (count_ != 0 && owner_ == self) {
      ++count_;
      return true;
    }
    if (deadline == nullptr)
      released_.wait(guard);
    else if (released_.wait_until(guard, *deadline) == std::cv_status::timeout && (count_ != 0 || acquiring_)) {
      lastError_ = ETIMEDOUT;
      return false;
    }
  }
  bool refused = false;
  // With a deadline this first try does not block, and it is made even if the bound is 0.
  if (LockFile(deadline == nullptr, &refused)) {
    count_ = 1;
    owner_ = self;
    return true;
  }
  if (!refused || deadline == nullptr) return false;
  // flock has no time-out: poll, backing off, until the deadline. Between
  // tries the other threads wait on the condition variable, not on the mutex,
  // so that their own bounds hold.
  acquiring_ = true;
  // Pauses run 50, 100, 200, 400, 800, 1600 and then 2000 microseconds, each cut to the time left.
  auto pause = std::chrono::microseconds(50);
  bool got = false;
  while (!got && refused && std::chrono::steady_clock::now() < *deadline) {
    // While mutex_ is free, acquiring_ keeps this process's other threads from trying the file
    // lock too.
    guard.unlock();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, *deadline - std::chrono::steady_clock::now()));
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
    guard.lock();
    got = LockFile(false, &refused);
  }
  acquiring_ = false;
  if (got) {
    count_ = 1;
    owner_ = self;
    return true;
  }
  // Still refused means that time ran out; otherwise LockFile has stored the error that ended the
  // polling.
  if (refused) lastError_ = ETIMEDOUT;
  // acquiring_ is clear again, so waiting threads may now try for themselves.
  released_.notify_all();
  return false;
}

// Does not wait even for mutex_: it returns false, with lastError_ unchanged, while another thread
// is inside a call that holds it.
bool MutexLock::TryLock() {
  if (!IsOpen()) std::abort();
  std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  lastError_ = 0;
  const std::thread::id self = std::this_thread::get_id();
  if (count_ != 0) {
    if (owner_ != self) return false;
    ++count_;
    return true;
  }
  if (acquiring_) return false;
  bool refused = false;
  if (!LockFile(false, &refused)) return false;
  count_ = 1;
  owner_ = self;
  return true;
}

bool MutexLock::Unlock() {
  if (!IsOpen() || count_ == 0) std::abort();
  // FirstUser and Abandoned are answered only up to the first Unlock, even a nested one, so read
  // them before it.
  firstUser_ = false;
  abandoned_ = false;
  std::unique_lock<std::mutex> guard(mutex_);
  if (owner_ != std::this_thread::get_id()) std::abort();
  lastError_ = 0;
  if (--count_ == 0) {
    owner_ = std::thread::id();
    if (flags_ & kRecordOwner) {
      // Must come before the file lock is released: written later, the 0 could wipe the next
      // owner's record.
      int error = WriteOwner(primary_, 0);
      if (error != 0) lastError_ = error;
    }
    int error = FileLock(primary_, FileLock::kAdoptExclusive).Unlock();
    released_.notify_all();
    if (lastError_ != 0 || error != 0) {
      if (lastError_ == 0) lastError_ = error;
      // The mutex is given up in this object even so: count_ is 0 and the waiters have been woken.
      return false;
    }
  }
  return true;
}

void MutexLock::Close() {
  // The destructor comes through here too, so destroying a mutex that is still held ends the
  // process.
  if (count_ != 0) std::abort();
  owner_ = std::thread::id();
  flags_ = 0;
  firstUser_ = false;
  abandoned_ = false;
  lastError_ = 0;
  CloseFd(&primary_);
  CloseFd(&shared_);
}

}  // namespace qhl
