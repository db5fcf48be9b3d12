#include "base/system/SharedMemory.h"

#include "base/file/DirectoryOwner.h"
#include "platform/elevation/Elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace Corvanta {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A holder is gone only when the kernel says no such process. EPERM means a
// live process of another user: its lock is not ours to take.
bool HolderIsGone(uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string PosixName(const char* name) {
  std::string n = name ? name : "";
  return n.empty() || n[0] == '/' ? n : "/" + n;
}

// The user a segment belongs to: the invoking user when running elevated for one (as set for the
// file layer, else as the elevation helper passed it), else ourselves.
uid_t SegmentOwner() {
  if (geteuid() != 0) return geteuid();
  uid_t invoking;
  if (File::GetInvokingUser(&invoking)) return invoking;
  long passed = platform::elevation::InvokingUid();
  return passed >= 0 ? static_cast<uid_t>(passed) : geteuid();
}

// Creates the segment for its user alone (mode 0600), or opens it when that user already made it.
// A segment of anyone else, or one others may open, is refused: its content cannot be trusted.
int OpenPrivate(const std::string& name) {
  const uid_t owner = SegmentOwner();
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The creation mask could only narrow 0600; fchown hands an elevated copy's segment over.
    bool ok = fchmod(fd, 0600) == 0 && (owner == geteuid() || fchown(fd, owner, static_cast<gid_t>(-1)) == 0);
    if (!ok) {
      close(fd);
      shm_unlink(name.c_str());
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

size_t SharedMemory::HeaderSize() { return RoundUp(kHeaderBytes, PageSize()); }

SharedMemory* SharedMemory::Open(const char* name, size_t dataSize) {
  std::string posixName = PosixName(name);
  if (posixName.size() < 2) return nullptr;
  auto* s = new SharedMemory;
  s->name_ = name;
  s->dataSize_ = dataSize;
  s->fd_ = OpenPrivate(posixName);
  const size_t header = HeaderSize();
  s->dataMapped_ = RoundUp(dataSize, PageSize());
  bool ok = s->fd_ >= 0 && ftruncate(s->fd_, static_cast<off_t>(header + dataSize)) == 0;
  if (ok) {
    s->header_ = mmap(nullptr, header, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_, 0);
    ok = s->header_ != MAP_FAILED;
    if (!ok) s->header_ = nullptr;
  }
  if (ok && s->dataMapped_) {
    s->data_ = mmap(nullptr, s->dataMapped_, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_, static_cast<off_t>(header));
    ok = s->data_ != MAP_FAILED;
    if (!ok) s->data_ = nullptr;
  }
  if (!ok) {
    Close(s);
    return nullptr;
  }
  return s;
}

void SharedMemory::Close(SharedMemory* s) {
  if (!s) return;
  if (s->data_) munmap(s->data_, s->dataMapped_);
  if (s->header_) munmap(s->header_, HeaderSize());
  if (s->fd_ >= 0) close(s->fd_);
  delete s;
}

void SharedMemory::LockByProcess(ProcessLock* lock, uint32_t pid, SharedMemory* segment) {
  std::atomic<uint32_t>* word = segment->LockWord();
  for (;;) {
    uint32_t expected = 0;
    if (word->compare_exchange_strong(expected, pid)) break;
    uint32_t owner = expected;
    if (owner != pid && HolderIsGone(owner) && word->compare_exchange_strong(owner, pid)) break;
    std::this_thread::yield();
  }
  lock->pid = pid;
  lock->segment = segment;
}

bool SharedMemory::UnlockByProcess(ProcessLock* lock) {
  if (!lock || !lock->segment) return false;
  uint32_t expected = lock->pid;
  bool ok = lock->segment->LockWord()->compare_exchange_strong(expected, 0);
  lock->segment = nullptr;
  return ok;
}

}  // namespace Corvanta
