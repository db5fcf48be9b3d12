#pragma once

namespace qhl {

// A guard for a whole-file advisory lock on a descriptor it does not own.
//
// The lock is an open-file-description record lock over the whole file: like
// a whole-file flock it belongs to the descriptor (two descriptors of one
// process exclude each other) and goes with its last close, but unlike flock
// turning an exclusive lock into a shared one is atomic, so no other process
// can take the file in between.
class FileLock {
 public:
  enum State { kDetached = 0, kUnlocked = 1, kExclusive = 2, kShared = 3 };
  enum Adopt { kAdoptUnlocked, kAdoptExclusive, kAdoptShared };
  enum Take { kTakeShared, kTakeExclusive };

  FileLock() = default;
  FileLock(int fd, Adopt adopt);
  // Blocks; on failure the guard is left unlocked (see Error()).
  FileLock(int fd, Take take);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Blocking: 0 or errno.
  int LockShared();
  int LockExclusive();
  // Non-blocking: 0, -1 when another holder prevents it, or errno.
  int TryLockShared();
  int TryLockExclusive();
  // 0 or errno.
  int Unlock();
  // Forgets the descriptor; whatever lock it holds stays held.
  void Detach();

  State state() const { return state_; }
  int fd() const { return fd_; }
  // The errno of the constructor that locks, 0 when it succeeded.
  int Error() const { return error_; }

 private:
  int Set(short type, bool wait);
  void RequireDescriptor() const;

  State state_ = kDetached;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace qhl
