#include "base/system/SharedMemory.h"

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

}  // namespace

size_t SharedMemory::HeaderSize() { return RoundUp(kHeaderBytes, PageSize()); }

SharedMemory* SharedMemory::Open(const char* name, size_t dataSize) {
    std::string posixName = PosixName(name);
    if (posixName.size() < 2) return nullptr;
    auto* s = new SharedMemory;
    s->name_ = name;
    s->dataSize_ = dataSize;
    // The mode is meant for every user of the machine; the creation mask must
    // not narrow it.
    mode_t old = umask(0);
    s->fd_ = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    umask(old);
    const size_t header = HeaderSize();
    s->dataMapped_ = RoundUp(dataSize, PageSize());
    bool ok = s->fd_ >= 0 && ftruncate(s->fd_, static_cast<off_t>(header + dataSize)) == 0;
    if (ok) {
        s->header_ = mmap(nullptr, header, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_, 0);
        ok = s->header_ != MAP_FAILED;
        if (!ok) s->header_ = nullptr;
    }
    if (ok && s->dataMapped_) {
        s->data_ = mmap(nullptr, s->dataMapped_, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_,
                        static_cast<off_t>(header));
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
