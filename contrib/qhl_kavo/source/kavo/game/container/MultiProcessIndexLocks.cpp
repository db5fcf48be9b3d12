// The writer lock every process of the machine shares, and the bucket
// mutexes of this process, in their one lock order.

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "kavo/game/container/MultiProcessIndex.h"
#include "kavo/game/container/internal/IndexLog.h"
#include "qhl_shmem/LockHolders.h"

namespace kavo {
using namespace shared_index;
namespace {

// Kept per thread, so one thread's timeout is not reported to another that waited on the same
// index.
thread_local bool tWaitTimedOut = false;

}  // namespace

// Reads and clears in one step: a second call returns false until another wait times out, while
// WaitTimedOut leaves the flag as it is.
bool MultiProcessIndex::TakeWaitTimedOut() { return std::exchange(tWaitTimedOut, false); }

bool MultiProcessIndex::WaitTimedOut() { return tWaitTimedOut; }

void MultiProcessIndex::NoteWaitTimedOut() { tWaitTimedOut = true; }

bool MultiProcessIndex::HoldsWriter() const { return writerCount_ > 0 && writerOwner_ == std::this_thread::get_id(); }

// Nests on one thread: each successful call adds one to writerCount_ and needs its own
// ReleaseWriter. After CE_FAILURE there is nothing to release.
CE MultiProcessIndex::AcquireWriter() {
  const std::thread::id self = std::this_thread::get_id();
  // The writer lock comes first in the lock order.
  for (auto& holder : bucketHolders_)
    if (holder.load(std::memory_order_relaxed) == self) std::abort();
  tWaitTimedOut = false;
  if (!writer_.LockWithin(waitBound_)) {
    if (writer_.LastError() == ETIMEDOUT) {
      tWaitTimedOut = true;
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel,
              "writer lock not obtained within %d ms: another process holds it and does not let go (%s)")
          .AddInt(static_cast<int32_t>(waitBound_.count()))
          .AddString(qhl::DescribeLockHolders(writer_.Descriptor()).c_str())
          .Emit();
    } else {
      CRV_LOG(crv::log::LEVEL_ERROR, kIndexChannel, "writer lock failed, error %d").AddInt(writer_.LastError()).Emit();
    }
    return CE_FAILURE;
  }
  // The lock is held from here on, so a different recorded owner would mean two threads got in;
  // that aborts.
  if (writerCount_ > 0 && writerOwner_ == self)
    ++writerCount_;
  else if (writerCount_ == 0) {
    writerOwner_ = self;
    writerCount_ = 1;
  } else {
    std::abort();
  }
  return CE_SUCCESS;
}

void MultiProcessIndex::ReleaseWriter() {
  if (!HoldsWriter()) std::abort();
  // Updated before Unlock, because the next owner may write both fields as soon as the lock is
  // free.
  if (--writerCount_ == 0) writerOwner_ = std::thread::id();
  writer_.Unlock();
}

void MultiProcessIndex::LockBucket(uint32_t bucket) {
  bucketMutexes_[bucket].lock();
  bucketHolders_[bucket].store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void MultiProcessIndex::UnlockBucket(uint32_t bucket) {
  if (bucketHolders_[bucket].load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
  // Cleared while the mutex is still held; done later, it could wipe out the id of the next
  // holder.
  bucketHolders_[bucket].store(std::thread::id(), std::memory_order_relaxed);
  bucketMutexes_[bucket].unlock();
}

}  // namespace kavo
