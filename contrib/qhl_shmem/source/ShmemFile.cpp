/*
 * Maps a file into memory for sharing between processes and has one of them initialise it. Open()
 * settles the role through a file lock: whoever gets the exclusive lock initialises, everyone else
 * waits for a shared one. Bind() then maps the file, runs the callback if needed and turns the
 * exclusive lock into a shared one. That lock stays on the descriptor until Unbind(), so nobody
 * can initialise a file that is in use.
 */
#include "qhl_shmem/ShmemFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log/crv/Record.h"
#include "qhl_shmem/DriveType.h"
#include "qhl_shmem/FileLock.h"
#include "qhl_shmem/LockHolders.h"
#include "qhl_shmem/SharedFile.h"

namespace qhl {

const ShmemOptions kIndexShmemOptions = {0, 5000, 0, 1, 0};
const ShmemOptions kKeyMappingShmemOptions = {0, 5000, 0, 1, 1};

namespace {

constexpr const char* kChannel = "Shmem";
constexpr size_t kMaxPath = 1024;

// The format must take the path, the number and the error text, in that order.
void LogErrno(int level, const char* format, const char* path, int error,
              crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(level, kChannel, format, where).AddString(path).AddInt(error).AddString(std::strerror(error)).Emit();
}

}  // namespace

// On success fd_ holds the descriptor with its lock still on it, exclusive if *initialising is set
// and shared otherwise. On failure the descriptor is closed and fd_ stays untouched. A size of 0
// means open only: the file is neither created nor initialised.
ShmemError ShmemFile::Open(const char* path, uint32_t size, bool* initialising, uint32_t flags) {
  *initialising = false;
  // Never through a link at the name: the mapping is written to at once.
  int fd = OpenSharedFile(path, O_RDWR | (size != 0 ? O_CREAT : 0),
                          options_.everyoneReads ? FileReaders::kEveryone : FileReaders::kUsersOnly);
  if (fd < 0) {
    // Saved first, since logging may change errno.
    int error = errno;
    LogErrno(crv::log::LEVEL_WARNING, "failed to open shared memory file '%s', error %d (%s)", path, error);
    // Only an open-only call reports a missing file this way; with O_CREAT, ENOENT means that the
    // folder is missing and counts as a failure.
    if (size == 0 && error == ENOENT) return SHMEM_NOT_FOUND;
    if (error == ENOSPC || error == EDQUOT) return SHMEM_DISK_FULL;
    if (error == EACCES || error == EPERM) return SHMEM_ACCESS_DENIED;
    return SHMEM_FAILURE;
  }
  FileLock lock(fd, FileLock::kAdoptUnlocked);
  if (size != 0) {
    // 0 means taken, -1 that another holder is in the way, and anything else is an errno.
    int tried = lock.TryLockExclusive();
    if (tried == 0) {
      *initialising = true;
      const char zero = 0;
      // For a size of 4096 this seeks to 4095, and the one byte written there makes the file 4096
      // long.
      if (::lseek(fd, static_cast<off_t>(size) - 1, SEEK_SET) < 0) {
        LogErrno(crv::log::LEVEL_WARNING, "failed to seek to end of shmem file '%s', error %d (%s)", path, errno);
        ::close(fd);
        return SHMEM_FAILURE;
      }
      // Writing the last byte only extends a shorter file; a longer one keeps
      // its length and contents past this byte.
      ssize_t written;
      do written = ::write(fd, &zero, 1);
      while (written < 0 && errno == EINTR);
      if (written != 1) {
        // A write of 0 bytes sets no errno, so it is treated as a full disk.
        int error = written < 0 ? errno : ENOSPC;
        LogErrno(crv::log::LEVEL_WARNING, "failed to write to shmem file '%s', error %d (%s)", path, error);
        ::close(fd);
        return error == ENOSPC || error == EDQUOT ? SHMEM_DISK_FULL : SHMEM_FAILURE;
      }
      if (::lseek(fd, 0, SEEK_SET) < 0) {
        LogErrno(crv::log::LEVEL_WARNING, "failed to seek to start of shmem file '%s', error %d (%s)", path, errno);
        ::close(fd);
        return SHMEM_FAILURE;
      }
      fd_ = fd;
      lock.Detach();  // the exclusive lock stays on the descriptor
      return SHMEM_SUCCESS;
    }
    if (tried != -1) {
      LogErrno(crv::log::LEVEL_WARNING, "failed attempt to lock shmem file '%s', error %d (%s)", path, tried);
      ::close(fd);
      return SHMEM_FAILURE;
    }
  }
  // Reached when someone else holds the file or when the call is open only; a caller that wants
  // only to initialise is turned away without waiting.
  if (flags & SHMEM_BIND_INIT_ONLY) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "init-only bind of shmem file '%s' failed").AddString(path).Emit();
    ::close(fd);
    return SHMEM_EXISTS;
  }
  // Waits while an initialising process holds its exclusive lock, within the
  // bound: one that stopped must not stop everyone else. Record locks have no
  // time-out, so the wait polls, backing off.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.waitMs);
  // Doubles from 50 microseconds through 1600 and then stays at 2000.
  auto pause = std::chrono::microseconds(50);
  int shared;
  // The lock is tried before the clock is read, so even a wait of 0 ms makes one attempt.
  while ((shared = lock.TryLockShared()) == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  if (shared == -1) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "shmem file '%s' still being initialised after %d ms: %s")
        .AddString(path)
        .AddUInt(options_.waitMs)
        .AddString(DescribeLockHolders(fd).c_str())
        .Emit();
    ::close(fd);
    return SHMEM_TIMEOUT;
  }
  if (shared != 0) {
    LogErrno(crv::log::LEVEL_WARNING, "Failed to aquire shared memory file lock for shmem file '%s', errno %d (%s)",
             path, shared);
    ::close(fd);
    return SHMEM_FAILURE;
  }
  lock.Detach();
  fd_ = fd;
  return SHMEM_SUCCESS;
}

ShmemError ShmemFile::Bind(const char* path, const InitCallback& init, uint32_t flags) {
  // Comes before every check, so a failed Bind() leaves the object unbound and not on its former
  // file.
  Unbind();
  if (path == nullptr) return SHMEM_INVALID_ARGUMENT;
  if (options_.checkDrive) {
    // Checked before Open(), so that no file is created on a refused drive.
    DriveType type = GetDriveType(path);
    if (type == DRIVE_INVALID || type == DRIVE_NETWORK) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "bad drive type %d for shmem file '%s'")
          .AddString(GetDriveTypeName(type))
          .AddString(path)
          .Emit();
      return SHMEM_INVALID_DRIVE_TYPE;
    }
  }
  // The limit counts the terminating null: 1023 characters pass, 1024 do not.
  if (std::strlen(path) >= kMaxPath) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "path too long for shmem file '%s'").AddString(path).Emit();
    return SHMEM_INVALID_ARGUMENT;
  }
  const bool openOnly = (flags & SHMEM_BIND_OPEN_ONLY) != 0;
  bool initialising = false;
  ShmemError opened = Open(path, openOnly ? 0 : options_.size, &initialising, flags);
  if (opened != SHMEM_SUCCESS) {
    // A missing file is left to the caller without an error line.
    if (opened != SHMEM_NOT_FOUND) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to bind shared memory file '%s': %s")
          .AddString(path)
          .AddString(GetShmemErrorName(opened))
          .Emit();
    }
    return opened;
  }
  // Held in a local until the mapping succeeds, so that the members never describe a half-finished
  // bind.
  int fd = fd_;
  fd_ = -1;
  // The state adopted must match the lock that Open() left on the descriptor.
  FileLock lock(fd, initialising ? FileLock::kAdoptExclusive : FileLock::kAdoptShared);
  // The real length counts, not the configured one: a longer existing file is mapped whole.
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  // An empty or oversized file keeps this value and so ends in the same failure path as a failed
  // mmap().
  void* address = MAP_FAILED;
  // Lengths are 32-bit throughout the index; a larger file is not mapped.
  if (end > 0 && static_cast<uint64_t>(end) <= UINT32_MAX) {
    address = ::mmap(nullptr, static_cast<size_t>(end), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
      int error = errno;
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "mmap() failed with error %d (%s)")
          .AddInt(error)
          .AddString(std::strerror(error))
          .Emit();
    }
  }
  if (initialising && address != MAP_FAILED) {
    // Open() never sets initialising for an open-only call, so this stops only on a broken
    // invariant or a missing callback.
    if (openOnly || !init) std::abort();
    // Clears the whole mapping, because a file that already existed may still hold old contents.
    if (flags & SHMEM_BIND_ZERO_FILL) std::memset(address, 0, static_cast<size_t>(end));
    // Runs under the exclusive lock, so other processes wait in Open() and give up after their
    // waitMs if this takes too long.
    init(address, static_cast<size_t>(end));
  }
  if (initialising) {
    // Atomic with record locks: nobody can find the file unlocked in between
    // and initialise it a second time.
    int converted = lock.LockShared();
    if (converted != 0) {
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "file lock failed with error %d (%s)")
          .AddInt(converted)
          .AddString(std::strerror(converted))
          .Emit();
    }
  }
  // Leaves the lock on the descriptor, where it must outlive this object to guard the mapping.
  lock.Detach();
  if (address == MAP_FAILED) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to map shmem file '%s'").AddString(path).Emit();
    ::close(fd);
    return SHMEM_FAILURE;
  }
  fd_ = fd;
  address_ = address;
  // Fits, as lengths above UINT32_MAX were not mapped.
  length_ = static_cast<uint32_t>(end);
  return SHMEM_SUCCESS;
}

// Binds only to an existing file. The callback aborts because an open-only bind must never get as
// far as initialising.
ShmemError ShmemFile::Bind(const char* path) {
  return Bind(
      path, [](void*, size_t) { std::abort(); }, SHMEM_BIND_OPEN_ONLY);
}

// May be called repeatedly. The mapping goes before the descriptor, so the shared lock covers the
// memory for as long as it is mapped.
void ShmemFile::Unbind() {
  if (address_ != nullptr) ::munmap(address_, length_);
  address_ = nullptr;
  length_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int ShmemFile::Flush(void* address, size_t length) {
  // msync wants a page-aligned start.
  static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // With pages of 4096, an address of 0x5010 becomes 0x5000 and the length grows by the 0x10 bytes
  // in front.
  uintptr_t aligned = start & ~(kPage - 1);
  if (::msync(reinterpret_cast<void*>(aligned), length + (start - aligned), MS_SYNC) == 0) return 0;
  int error = errno;
  CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "msync() failed with error %d (%s)")
      .AddInt(error)
      .AddString(std::strerror(error))
      .Emit();
  return 1;
}

ShmemError ShmemFile::FlushRange(size_t offset, size_t length) {
  // Subtracting avoids an overflow that offset + length could have. With length_ 100 and offset
  // 90, a length of 20 exceeds the 10 left and is refused.
  if (address_ == nullptr || offset > length_ || length > length_ - offset) return SHMEM_INVALID_ARGUMENT;
  return Flush(static_cast<char*>(address_) + offset, length) == 0 ? SHMEM_SUCCESS : SHMEM_FAILURE;
}

}  // namespace qhl
