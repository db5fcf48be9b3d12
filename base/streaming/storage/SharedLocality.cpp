/*
 * Puts a file's chunk bitfield into shared memory so that processes opening the same path work on
 * the same bits. CreateForPath resolves the path, opens the segment, copies the seed in when the
 * open is fresh, and hands back a bitfield whose release function undoes the open. The segment's
 * header carries a use count and a table of process ids, which opening and releasing change under
 * the segment's process lock. UseSharedLocality has to run before a bitfield is created for that
 * bitfield to be shared.
 */
#include "base/streaming/storage/SharedLocality.h"

#include "base/file/File.h"
#include "base/system/SharedMemory.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace Corvanta {
namespace Storage {
namespace {

constexpr int kSlots = 64;

// Header layout after the lock word: use count at 4, process-id slots from 8.
std::atomic<uint32_t>* UseCount(SharedMemory* s) {
  return reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(s->Header()) + 4);
}
std::atomic<uint32_t>* Slot(SharedMemory* s, int i) {
  return reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(s->Header()) + 8 + 4 * i);
}

// The sign bit of the lock word marks a segment that must not be joined.
bool IsStale(SharedMemory* s) { return static_cast<int32_t>(s->LockWord()->load()) < 0; }

// Only a process the kernel does not know is gone; one of another user (EPERM) still lives.
bool IsAlive(uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

void RemoveName(const std::string& name) {
  std::string posix = !name.empty() && name[0] == '/' ? name : "/" + name;
  shm_unlink(posix.c_str());
}

}  // namespace

int OpenSharedBitfield(const char* absolutePath, uint32_t byteCount, SharedMemory** segment) {
  *segment = nullptr;
  char name[SharedMemory::kNameSize];
  if (!absolutePath || byteCount > INT32_MAX ||
      !SharedMemory::MakeName(absolutePath, static_cast<int>(byteCount), name))
    return kSharedOpenFailed;
  SharedMemory* s = SharedMemory::Open(name, byteCount);
  if (s && IsStale(s)) {
    // Unlinking the name before opening again lets the second Open create a new object; a segment
    // still stale after that counts as a failure.
    RemoveName(s->Name());
    SharedMemory::Close(s);
    s = SharedMemory::Open(name, byteCount);
    if (s && IsStale(s)) {
      SharedMemory::Close(s);
      s = nullptr;
    }
  }
  if (!s) return kSharedOpenFailed;

  const uint32_t self = static_cast<uint32_t>(getpid());
  SharedMemory::ProcessLock lock;
  SharedMemory::LockByProcess(&lock, self, s);
  int others = 0;
  int lastEmpty = -1;
  bool haveSlot = false;
  for (int i = 0; i < kSlots; ++i) {
    uint32_t pid = Slot(s, i)->load();
    // A process that died without releasing leaves its id behind; freeing the slot here keeps it
    // from counting as another user.
    if (pid != 0 && pid != self && !IsAlive(pid)) {
      Slot(s, i)->store(0);
      pid = 0;
    }
    if (pid == 0)
      lastEmpty = i;
    else if (pid == self)
      haveSlot = true;
    else
      ++others;
  }
  int result;
  if (!haveSlot) {
    // Beyond 64 live processes the newcomer holds no slot; its opens still count in the use count.
    if (lastEmpty >= 0) Slot(s, lastEmpty)->store(self);
    // With no other live id in the table, a count left over by dead processes is dropped;
    // otherwise it could not return to zero and the name would stay.
    if (others == 0) UseCount(s)->store(0);
    result = others == 0 ? kSharedOpenFresh : kSharedOpenShared;
  } else {
    // This process may open the same file twice: the second open finds its own slot and a count of
    // 1, so the result is shared and the seed does not overwrite live bits.
    result = others == 0 && UseCount(s)->load() == 0 ? kSharedOpenFresh : kSharedOpenShared;
  }
  UseCount(s)->fetch_add(1);
  SharedMemory::UnlockByProcess(&lock);
  *segment = s;
  return result;
}

void ReleaseSharedBitfield(void* owner) {
  auto* s = static_cast<SharedMemory*>(owner);
  if (!s) return;
  const uint32_t self = static_cast<uint32_t>(getpid());
  SharedMemory::ProcessLock lock;
  SharedMemory::LockByProcess(&lock, self, s);
  uint32_t count = UseCount(s)->load();
  if (count > 0) UseCount(s)->store(--count);
  if (count == 0) {
    // No process holds a bitfield open any more: every slot goes, and so does the name, so that
    // bits of a file that may be replaced meanwhile are never taken as present by a later opener.
    for (int i = 0; i < kSlots; ++i) Slot(s, i)->store(0);
    RemoveName(s->Name());
  }
  SharedMemory::UnlockByProcess(&lock);
  SharedMemory::Close(s);
}

Bitfield* SharedLocalityFactory::CreateForPath(const char* path, uint64_t bitCount, Bitfield* seed) {
  Bitfield* result = nullptr;
  std::vector<char> absolute(4096);
  // Rounds up to whole bytes: 9 bits take (9 + 7) / 8 = 2 bytes.
  const uint64_t bytes = (bitCount + 7) / 8;
  SharedMemory* s = nullptr;
  int opened = kSharedOpenFailed;
  if (path && bytes <= INT32_MAX &&
      File::GetAbsolutePath(path, absolute.data(), static_cast<int32_t>(absolute.size()), false))
    opened = OpenSharedBitfield(absolute.data(), static_cast<uint32_t>(bytes), &s);
  if (opened != kSharedOpenFailed) {
    uint8_t* shared = static_cast<uint8_t*>(s->Data());
    if (opened == kSharedOpenFresh && seed && shared)
      std::memmove(shared, seed->bits, std::min<uint64_t>(seed->byteCount, bytes));
    result = new Bitfield;
    result->bits = shared;
    result->bitCount = static_cast<uint32_t>(bitCount);
    result->byteCount = static_cast<uint32_t>(bytes);
    result->owner = s;
    result->release = ReleaseSharedBitfield;
  }
  // The seed was handed over by the caller, so it is destroyed on failure too, when the result is
  // null.
  Destroy(seed);
  return result;
}

void UseSharedLocality(bool keepLocal) {
  if (keepLocal) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit may not exceed the hard one: a hard limit of 4096 gives 4096, an unlimited
    // one gives 10240.
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 10240 : std::min<rlim_t>(limit.rlim_max, 10240);
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  SetBitfieldFactory(new SharedLocalityFactory);
}

}  // namespace Storage
}  // namespace Corvanta
