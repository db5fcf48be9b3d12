/*
 * Keeps a fixed ring of token slots that count outstanding work and hold the action to run when
 * that work ends. Allocate puts an id in a slot, AddPending and AddActionRef hold it open, and
 * whatever may end the wait goes through TryComplete, which runs the action and then tells the
 * notifier. Results sit in a ring of their own, so they can outlive the slot. Stripe mutexes guard
 * the slots, but the counts are atomics that are lowered without the lock.
 */
#include "kavo/async/AsyncTokenTable.h"

#include <condition_variable>
#include <utility>

#include "base/log/crv/Record.h"
#include "base/module/AtExit.h"
#include "kavo/async/AsyncControl.h"

namespace kavo {

namespace {

constexpr const char* kChannel = "AsyncTokenTable";

std::atomic<AsyncTokenTable*> g_table{nullptr};
std::atomic_flag g_building = ATOMIC_FLAG_INIT;

// The pointer is cleared before the delete, so later Instance calls give null, which callers must
// check for.
void DestroyTable(void*) { delete g_table.exchange(nullptr, std::memory_order_acq_rel); }

// Built before main; torn down by the exit table.
struct TableBuilder {
  TableBuilder() {
    if (g_building.test_and_set(std::memory_order_acq_rel)) return;
    g_table.store(new AsyncTokenTable, std::memory_order_release);
    crv::AtExit(&DestroyTable, nullptr);
  }
} g_builder;

struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int32_t result = 0;
};

void WakeWaiter(void* userData, int32_t result) {
  auto* waiter = static_cast<Waiter*>(userData);
  std::lock_guard<std::mutex> lock(waiter->mutex);
  waiter->result = result;
  waiter->finished = true;
  // Under the waiter's lock, so the waiting thread cannot return and destroy
  // the waiter before this call is done with it.
  waiter->done.notify_all();
}

}  // namespace

AsyncTokenTable* AsyncTokenTable::Instance() { return g_table.load(std::memory_order_acquire); }

AsyncTokenTable::~AsyncTokenTable() {
  for (uint32_t i = kSlotCount; i-- > 0;) {
    // Declared outside the locked block, so an unrun completion is destroyed after the stripe is
    // released. None is dispatched here.
    AsyncAction action;
    {
      std::lock_guard<std::mutex> lock(StripeOf(i));
      action = std::move(slots_[i].completion);
    }
  }
  std::lock_guard<std::mutex> lock(notifierMutex_);
  notifier_.reset();
}

// The low bits of the id choose the slot, and the full id is compared because ids kSlotCount apart
// share one. Callers test this without the lock to leave early, then again under it, since
// Allocate may have given the slot to a newer id in between.
bool AsyncTokenTable::InSlot(uint64_t id) const {
  return id != 0 && slots_[id & (kSlotCount - 1)].id.load(std::memory_order_acquire) == id;
}

// kCompleted is not looked at: once kOwned is gone and nothing is counted or running, the slot can
// be reused.
bool AsyncTokenTable::IsFree(const Slot& slot) {
  return (slot.flags.load(std::memory_order_acquire) & (kCompletionRunning | kOwned)) == 0 &&
         slot.actionCount.load(std::memory_order_acquire) == 0 &&
         slot.pendingCount.load(std::memory_order_acquire) == 0;
}

// Needs the stripe lock, as completion is not atomic. A bound action closes the token even while
// work is outstanding.
bool AsyncTokenTable::IsClosedLocked(const Slot& slot) const {
  return (slot.flags.load(std::memory_order_relaxed) & (kCompleted | kCompletionRunning)) != 0 ||
         static_cast<bool>(slot.completion);
}

uint64_t AsyncTokenTable::Allocate(uint32_t flags, uint32_t initialPending) {
  // Consecutive ids fall on consecutive slots, so kSlotCount probes go once round the ring. The
  // ids of busy slots are simply used up.
  for (uint32_t probe = 0; probe < kSlotCount; ++probe) {
    uint64_t id = nextId_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (id == 0) continue;
    Slot& slot = SlotOf(id);
    if (!IsFree(slot)) continue;
    std::lock_guard<std::mutex> lock(StripeOf(id));
    if (!IsFree(slot)) continue;
    slot.flags.store(flags, std::memory_order_relaxed);
    slot.actionCount.store(0, std::memory_order_relaxed);
    slot.pendingCount.store(initialPending, std::memory_order_relaxed);
    slot.completion.Reset();
    // Published last, so InSlot cannot match the new id before the fields above are set.
    slot.id.store(id, std::memory_order_release);
    return id;
  }
  return 0;
}

bool AsyncTokenTable::Free(uint64_t id, uint32_t bits) {
  if (!InSlot(id)) return false;
  if (bits == 0) return true;
  std::unique_lock<std::mutex> lock(StripeOf(id));
  if (!InSlot(id)) return false;
  Slot& slot = SlotOf(id);
  slot.flags.fetch_and(~bits, std::memory_order_acq_rel);
  // With kOwned cleared, an idle token completes here. One with work left completes when its last
  // count goes.
  TryComplete(id, slot, lock, false);
  return true;
}

bool AsyncTokenTable::AddPending(uint64_t id, uint32_t n, bool force) {
  bool added = false;
  if (InSlot(id)) {
    std::lock_guard<std::mutex> lock(StripeOf(id));
    Slot& slot = SlotOf(id);
    if (InSlot(id) && (force || !IsClosedLocked(slot))) {
      slot.pendingCount.fetch_add(n, std::memory_order_acq_rel);
      added = true;
    }
  }
  if (!added) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed attempt to bind to closed or non-existing token ID %d")
        .AddUInt64(id)
        .Emit();
  }
  return added;
}

void AsyncTokenTable::RemovePending(uint64_t id, uint32_t n) {
  if (!InSlot(id)) return;
  Slot& slot = SlotOf(id);
  uint32_t old = slot.pendingCount.load(std::memory_order_acquire);
  uint32_t next;
  do {
    if (old < n) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "removing %d pending operations from token ID %d that has %d")
          .AddUInt(n)
          .AddUInt64(id)
          .AddUInt(old)
          .Emit();
      // Removing more than is counted takes what is there: with 2 pending, an n of 3 becomes 2 and
      // the count ends at 0 instead of wrapping.
      n = old;
    }
    next = old - n;
  } while (!slot.pendingCount.compare_exchange_weak(old, next, std::memory_order_acq_rel));
  // Only the caller that brings the count from non-zero to zero goes on to try completion.
  if (next != 0 || n == 0) return;
  std::unique_lock<std::mutex> lock(StripeOf(id));
  if (!InSlot(id)) return;
  if (slot.flags.load(std::memory_order_relaxed) & (kCompleted | kCompletionRunning)) return;
  TryComplete(id, slot, lock, false);
}

void AsyncTokenTable::AddActionRef(uint64_t id) {
  if (!InSlot(id)) return;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  if (InSlot(id)) SlotOf(id).actionCount.fetch_add(1, std::memory_order_acq_rel);
}

void AsyncTokenTable::ReleaseActionRef(uint64_t id) {
  if (!InSlot(id)) return;
  Slot& slot = SlotOf(id);
  uint32_t old = slot.actionCount.load(std::memory_order_acquire);
  do {
    if (old == 0) return;
  } while (!slot.actionCount.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel));
  if (old != 1) return;
  std::unique_lock<std::mutex> lock(StripeOf(id));
  if (InSlot(id)) TryComplete(id, slot, lock, false);
}

bool AsyncTokenTable::Bind(uint64_t id, const AsyncAction& action) {
  if (!InSlot(id)) return false;
  std::unique_lock<std::mutex> lock(StripeOf(id));
  Slot& slot = SlotOf(id);
  if (!InSlot(id) || (slot.flags.load(std::memory_order_relaxed) & (kCompleted | kCompletionRunning))) return false;
  slot.completion.Append(action);
  // With nothing outstanding the action runs here, before Bind returns.
  TryComplete(id, slot, lock, false);
  return true;
}

void AsyncTokenTable::SetResult(uint64_t id, int32_t result, bool overwrite) {
  if (result == 0 && !overwrite) return;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  Result& entry = results_[id & (kResultCount - 1)];
  // Another id with the same low bits held the entry. It is taken over even without overwrite, and
  // the older result is lost.
  if (entry.id.load(std::memory_order_relaxed) != id) {
    entry.result.store(0, std::memory_order_relaxed);
    entry.id.store(id, std::memory_order_release);
    // The result goes in after the id, and GetResult reads them the other way round, so a reader
    // that sees this result also sees the id it belongs to.
    entry.result.store(result, std::memory_order_release);
    return;
  }
  if (overwrite || entry.result.load(std::memory_order_relaxed) == 0)
    entry.result.store(result, std::memory_order_release);
}

int32_t AsyncTokenTable::GetResult(uint64_t id) const {
  if (id == 0) return 0;
  const Result& entry = results_[id & (kResultCount - 1)];
  int32_t result = entry.result.load(std::memory_order_acquire);
  return entry.id.load(std::memory_order_acquire) == id ? result : 0;
}

bool AsyncTokenTable::Poll(uint64_t id, int32_t* result) {
  if (!InSlot(id)) return true;
  std::unique_lock<std::mutex> lock(StripeOf(id));
  if (!InSlot(id)) return true;
  Slot& slot = SlotOf(id);
  TryComplete(id, slot, lock, true);
  if (!(slot.flags.load(std::memory_order_acquire) & kCompleted)) return false;
  if (result) *result = GetResult(id);
  return true;
}

int32_t AsyncTokenTable::Wait(uint64_t id) {
  if (!InSlot(id)) return GetResult(id);
  std::unique_lock<std::mutex> lock(StripeOf(id));
  if (!InSlot(id)) return GetResult(id);
  Slot& slot = SlotOf(id);
  if (TryComplete(id, slot, lock, true) || (slot.flags.load(std::memory_order_acquire) & kCompleted))
    return GetResult(id);
  Waiter waiter;
  {
    // The stripe is still held after TryComplete returned false, so the token cannot complete
    // between that check and this append. The waiter counts as a bound action and so closes the
    // token to unforced AddPending.
    AsyncAction wake(new detail::ActionImpl(0, {}, &waiter, &WakeWaiter));
    slot.completion.Append(wake);
  }
  lock.unlock();
  std::unique_lock<std::mutex> waitLock(waiter.mutex);
  waiter.done.wait(waitLock, [&] { return waiter.finished; });
  return waiter.result;
}

void AsyncTokenTable::Cancel(uint64_t id) {
  if (!InSlot(id)) return;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  // Only marks the token. Its counts and completion are left alone, so it still waits for its work
  // to be removed.
  if (InSlot(id)) SlotOf(id).flags.fetch_or(kCancelled, std::memory_order_acq_rel);
}

bool AsyncTokenTable::IsCancelled(uint64_t id) {
  if (!InSlot(id)) return false;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  return InSlot(id) && (SlotOf(id).flags.load(std::memory_order_relaxed) & kCancelled);
}

bool AsyncTokenTable::IsClosed(uint64_t id) {
  if (!InSlot(id)) return false;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  return InSlot(id) && IsClosedLocked(SlotOf(id));
}

bool AsyncTokenTable::IsOwned(uint64_t id) {
  if (!InSlot(id)) return false;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  return InSlot(id) && (SlotOf(id).flags.load(std::memory_order_relaxed) & kOwned);
}

uint32_t AsyncTokenTable::ActionCount(uint64_t id) {
  if (!InSlot(id)) return 0;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  return InSlot(id) ? SlotOf(id).actionCount.load(std::memory_order_relaxed) : 0;
}

uint32_t AsyncTokenTable::PendingCount(uint64_t id) {
  if (!InSlot(id)) return 0;
  std::lock_guard<std::mutex> lock(StripeOf(id));
  return InSlot(id) ? SlotOf(id).pendingCount.load(std::memory_order_relaxed) : 0;
}

void AsyncTokenTable::SetNotifier(std::weak_ptr<AsyncControl> notifier) {
  std::lock_guard<std::mutex> lock(notifierMutex_);
  notifier_ = std::move(notifier);
}

// Returns true with the lock released, and false with it still held. Both counts must be zero and
// the token not yet completed.
bool AsyncTokenTable::TryComplete(uint64_t id, Slot& slot, std::unique_lock<std::mutex>& lock, bool force) {
  uint32_t flags = slot.flags.load(std::memory_order_relaxed);
  // An owned token with no action stays open at zero, since its owner may still add work. Poll and
  // Wait pass force to complete it anyway.
  if (!force && !slot.completion && (flags & (kCompletionRunning | kOwned))) return false;
  if (slot.actionCount.load(std::memory_order_acquire) != 0 || slot.pendingCount.load(std::memory_order_acquire) != 0 ||
      (flags & (kCompleted | kCompletionRunning)))
    return false;
  if (!slot.completion) {
    slot.flags.fetch_or(kCompleted, std::memory_order_acq_rel);
  } else {
    // Both bits go in before the unlock: kCompleted stops a second run and further binds, and
    // kCompletionRunning keeps Allocate from reusing the slot during the action.
    slot.flags.fetch_or(kCompleted | kCompletionRunning, std::memory_order_acq_rel);
    AsyncAction completion = std::move(slot.completion);
    lock.unlock();
    // Unlocked: the action may call back into the table.
    completion.Dispatch(GetResult(id));
    completion.Reset();
    lock.lock();
    slot.flags.fetch_and(~uint32_t{kCompletionRunning}, std::memory_order_acq_rel);
  }
  lock.unlock();
  Notify(id);
  return true;
}

void AsyncTokenTable::Notify(uint64_t id) {
  std::shared_ptr<AsyncControl> control;
  {
    std::lock_guard<std::mutex> lock(notifierMutex_);
    // The shared pointer keeps the control alive through the call below, which is made without the
    // mutex so that it may call SetNotifier.
    control = notifier_.lock();
  }
  if (control) control->NotifyTokenComplete(id);
}

}  // namespace kavo
