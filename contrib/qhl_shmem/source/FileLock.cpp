/*
 * Keeps a lock state beside a borrowed descriptor and changes both through Set, the one place that
 * calls fcntl. A request for the state already recorded returns 0 without a system call, so state_
 * must match what the descriptor really holds. It moves only after the call succeeded; a failed
 * change leaves the old state standing.
 */
#include "qhl_shmem/FileLock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qhl {

// Makes no system call: the caller vouches for the lock the descriptor already has. An adopted
// shared or exclusive lock is released by the destructor.
FileLock::FileLock(int fd, Adopt adopt) : fd_(fd) {
  state_ = adopt == kAdoptExclusive ? kExclusive : adopt == kAdoptShared ? kShared : kUnlocked;
}

// state_ starts as kUnlocked because the locking calls abort on a detached guard.
FileLock::FileLock(int fd, Take take) : state_(kUnlocked), fd_(fd) {
  error_ = take == kTakeShared ? LockShared() : LockExclusive();
  if (error_ != 0) Unlock();
}

// The test also keeps a detached or moved-from guard away from Unlock, which would abort.
FileLock::~FileLock() {
  if (state_ == kExclusive || state_ == kShared) Unlock();
}

FileLock::FileLock(FileLock&& other) noexcept
    : state_(std::exchange(other.state_, kDetached)), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (state_ == kExclusive || state_ == kShared) Unlock();
    state_ = std::exchange(other.state_, kDetached);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

void FileLock::RequireDescriptor() const {
  // Locking through a guard without a descriptor is a programming error.
  if (state_ == kDetached || fd_ < 0) std::abort();
}

int FileLock::Set(short type, bool wait) {
  RequireDescriptor();
  // Open-file-description locks require l_pid to be 0, which the empty initialiser provides.
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
  for (;;) {
    if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    // Both codes mean a conflicting lock; -1 cannot be mistaken for an errno, which is positive.
    if (!wait && (errno == EAGAIN || errno == EACCES)) return -1;
    return errno;
  }
}

int FileLock::LockShared() {
  RequireDescriptor();
  if (state_ == kShared) return 0;
  int result = Set(F_RDLCK, true);
  if (result == 0) state_ = kShared;
  return result;
}

int FileLock::LockExclusive() {
  RequireDescriptor();
  if (state_ == kExclusive) return 0;
  int result = Set(F_WRLCK, true);
  if (result == 0) state_ = kExclusive;
  return result;
}

int FileLock::TryLockShared() {
  RequireDescriptor();
  if (state_ == kShared) return 0;
  int result = Set(F_RDLCK, false);
  if (result == 0) state_ = kShared;
  return result;
}

int FileLock::TryLockExclusive() {
  RequireDescriptor();
  if (state_ == kExclusive) return 0;
  int result = Set(F_WRLCK, false);
  if (result == 0) state_ = kExclusive;
  return result;
}

int FileLock::Unlock() {
  RequireDescriptor();
  if (state_ == kUnlocked) return 0;
  int result = Set(F_UNLCK, false);
  if (result == 0) state_ = kUnlocked;
  return result;
}

// From here the destructor does nothing, and the lock lasts until it is released through another
// guard or the descriptor's last close.
void FileLock::Detach() {
  state_ = kDetached;
  fd_ = -1;
}

}  // namespace qhl
